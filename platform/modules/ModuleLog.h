#pragma once
// Inside a module: zel::logLine writes through the program's log function, handed over when
// the module's first object is made (a module links nothing of the program).
#include "platform/ModuleEntries.h"

namespace zel::module {

void setLog(ZelModuleLog log);

}  // namespace zel::module
