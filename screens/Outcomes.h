#pragma once
// The screens' actions report the outcome of the use case they ran (service/Outcomes.h).
#include <functional>

#include "service/Outcomes.h"

namespace zel {

// Told an action's outcome once the action is complete (its alert shown, its screen switched).
template <typename Outcome>
using OutcomeHandler = std::function<void(Outcome)>;

}  // namespace zel
