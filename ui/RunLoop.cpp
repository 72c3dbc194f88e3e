#include "ui/RunLoop.h"

namespace zel::ui {

void Timer::fire() {
    if (!valid_) {
        return;
    }
    if (!repeats_) {
        valid_ = false;
    }
    // A copy: the action may invalidate the timer or drop the last reference to its owner.
    const Action action = action_;
    action(*this);
}

}  // namespace zel::ui
