/*
 * Asks the platform on every call, so settings installed later replace the defaults.
 */
#include "wire/ServiceSettings.h"

#include "platform/Platform.h"

namespace zel {

const Settings& serviceSettings() {
    static const Settings defaults;
    const Settings* settings = platform().settings;
    return settings != nullptr ? *settings : defaults;
}

}  // namespace zel
