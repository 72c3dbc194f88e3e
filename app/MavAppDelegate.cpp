#include "app/MavAppDelegate.h"

#include "app/StoryboardIds.h"
#include "core/TokenStore.h"
#include "ui/Storyboard.h"

namespace zel {

bool MavAppDelegate::didFinishLaunchingWithOptions(ui::Application& /*application*/,
                                                   const ui::LaunchOptions& /*options*/) {
    // Emptiness alone decides: one blank is a bound token; the verification code is not read.
    const std::string phone = TokenStore::current().boundPhone();
    if (phone.empty()) {
        return true;
    }
    auto storyboard = ui::Storyboard::storyboardWithName(storyboard::kMainStoryboard);
    if (storyboard == nullptr) {
        return true;
    }
    auto mainView = storyboard->instantiateViewControllerWithIdentifier(storyboard::kMainView);
    if (mainView != nullptr && window_ != nullptr) {
        window_->setRootViewController(std::move(mainView));
    }
    return true;
}

void MavAppDelegate::applicationWillResignActive(ui::Application& /*application*/) {}
void MavAppDelegate::applicationDidEnterBackground(ui::Application& /*application*/) {}
void MavAppDelegate::applicationWillEnterForeground(ui::Application& /*application*/) {}
void MavAppDelegate::applicationDidBecomeActive(ui::Application& /*application*/) {}
void MavAppDelegate::applicationWillTerminate(ui::Application& /*application*/) {}

}  // namespace zel
