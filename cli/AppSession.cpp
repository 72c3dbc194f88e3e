/*
 * Runs the app's own launch path for a verb and takes it down again. Verbs call launch first, then
 * reach screens through root and mainView, which read the shared application's window afresh on
 * each call.
 */
#include "cli/AppSession.h"

#include <ostream>

#include "app/MainStoryboard.h"
#include "platform/Platform.h"

namespace zel::cli {

AppSession::AppSession(std::ostream& out) : face_(out, *platform().clock) {}

AppSession::~AppSession() {
    // The screens go before the face whose run loop holds their timers.
    delegate_.setWindow(nullptr);
    ui::Application& application = ui::Application::shared();
    application.setWindow(nullptr);
    // The delegate is a member of this session, so the shared application must let go of it here.
    application.setDelegate(nullptr);
}

bool AppSession::launch(std::ostream& err) {
    if (!ui::launchApplication(delegate_, makeInitialScreen())) {
        err << "zeltoken: the application could not start\n";
        return false;
    }
    return true;
}

ui::ViewController* AppSession::root() const {
    const auto& window = ui::Application::shared().window();
    return window ? window->rootViewController().get() : nullptr;
}

ui::TabBarController* AppSession::mainView() const {
    // Null both without a window and when the root is another screen; bound() relies on this.
    return dynamic_cast<ui::TabBarController*>(root());
}

}  // namespace zel::cli
