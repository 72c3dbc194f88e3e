#include "app/MavAppDelegate.h"

#include "app/LaunchChoice.h"
#include "app/MainStoryboard.h"

namespace zel {

bool MavAppDelegate::didFinishLaunchingWithOptions(ui::Application& /*application*/,
                                                   const ui::LaunchOptions& /*options*/) {
    if (launchChoice() == LaunchChoice::BindPhoneScreen) {
        return true;
    }
    if (window_ != nullptr) {
        window_->setRootViewController(makeMainView());
    }
    return true;
}

}  // namespace zel
