#include "app/MavAppDelegate.h"

#include "app/MainStoryboard.h"
#include "core/TokenStore.h"

namespace zel {

bool MavAppDelegate::didFinishLaunchingWithOptions(ui::Application& /*application*/,
                                                   const ui::LaunchOptions& /*options*/) {
    // Emptiness alone decides: one blank is a bound token; the verification code is not read.
    const std::string phone = TokenStore::current().boundPhone();
    if (phone.empty()) {
        return true;
    }
    if (window_ != nullptr) {
        window_->setRootViewController(makeMainView());
    }
    return true;
}

void MavAppDelegate::applicationWillResignActive(ui::Application& /*application*/) {}
void MavAppDelegate::applicationDidEnterBackground(ui::Application& /*application*/) {}
void MavAppDelegate::applicationWillEnterForeground(ui::Application& /*application*/) {}
void MavAppDelegate::applicationDidBecomeActive(ui::Application& /*application*/) {}
void MavAppDelegate::applicationWillTerminate(ui::Application& /*application*/) {}

}  // namespace zel
