#pragma once
// The settings the service operations read: the process's, or the compiled-in defaults while
// no platform has installed any.
#include "platform/Settings.h"

namespace zel {

// platform().settings, or the compiled-in defaults when it is not set.
const Settings& serviceSettings();

}  // namespace zel
