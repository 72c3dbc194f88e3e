/*
 * Keeps the process-wide application object, routes requests to the installed face, and runs the
 * launch sequence. Each part of a face is looked up at the moment of use, and a missing one is
 * replaced by a fallback that drops, idles or acts at once. Windows call the display only while
 * visible, so launch can set a root first and show it later.
 */
#include "ui/Application.h"

#include "platform/Log.h"

namespace zel::ui {

namespace {

// The parts used while no face is installed.
class DroppingAlertPresenter final : public AlertPresenter {
public:
    void present(const AlertView& alert) override {
        logf("alert dropped (no face): %s", alert.title().c_str());
    }
};

class DroppingUrlOpener final : public UrlOpener {
public:
    bool openURL(const std::string& /*url*/) override {
        logLine("URL not opened (no face)");
        return false;
    }
};

class IdleRunLoop final : public RunLoop {
public:
    std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats,
                                          Timer::Action action) override {
        // The loop keeps no reference to the timer, so nothing here ever fires it and the caller
        // holds the only owner.
        return std::make_shared<Timer>(interval, repeats, std::move(action));
    }
    // Returns at once with the last status given to stop(), so stop(3) followed by run() yields 3,
    // and run() alone yields 0.
    int run() override { return status_; }
    void stop(int status) override { status_ = status; }

private:
    int status_ = 0;
};

// Loads and appears at once.
class ImmediateDisplay final : public Display {
public:
    void show(Window& /*window*/, ViewController& root) override { root.notifyDidAppear(false); }
    void selectionChanged(TabBarController& tabs) override {
        if (ViewController* child = tabs.selectedViewController()) {
            child->notifyDidAppear(false);
        }
    }
};

}  // namespace

Application& Application::shared() {
    static Application application;
    return application;
}

Application::Application() {
    static DroppingAlertPresenter alerts;
    static DroppingUrlOpener urls;
    static IdleRunLoop runLoop;
    static ImmediateDisplay display;
    static InlineWorker worker;
    // Every fallback pointer is filled, so the accessors below can dereference it without a check.
    // The parts are static and outlive any single call.
    fallback_ = Face{&alerts, &urls, &runLoop, &display, &worker};
}

bool Application::openURL(const std::string& url) {
    return urlOpener().openURL(url);
}

void Application::setFace(const Face& face) {
    // Copies pointers only, so the installed parts must outlive their use.
    face_ = face;
}

AlertPresenter& Application::alertPresenter() const {
    // The choice is made per part: a face that sets only alerts still gets the fallback loop,
    // display, opener and worker.
    return face_.alerts != nullptr ? *face_.alerts : *fallback_.alerts;
}
UrlOpener& Application::urlOpener() const {
    return face_.urls != nullptr ? *face_.urls : *fallback_.urls;
}
Worker& Application::worker() const {
    return face_.worker != nullptr ? *face_.worker : *fallback_.worker;
}
Worker& currentWorker() {
    return Application::shared().worker();
}
RunLoop& Application::mainRunLoop() const {
    return face_.runLoop != nullptr ? *face_.runLoop : *fallback_.runLoop;
}
Display& Application::display() const {
    return face_.display != nullptr ? *face_.display : *fallback_.display;
}

void Application::resetForTests() {
    delegate_ = nullptr;
    window_.reset();
}

void Window::setRootViewController(std::shared_ptr<ViewController> root) {
    // Without this return, setting the current root again would send it a disappear event and
    // release the retired root early.
    if (root == root_) {
        return;
    }
    // The old root lives on until the next switch: the call usually comes from inside one of
    // its actions (a segue), which must not be destroyed under its own feet.
    retired_ = std::move(root_);
    // Going from A to B to C, the second switch retires B and drops the window's hold on A.
    root_ = std::move(root);
    if (!visible_) {
        return;
    }
    if (retired_ != nullptr) {
        retired_->notifyDidDisappear(false);
    }
    if (root_ != nullptr) {
        Application::shared().display().show(*this, *root_);
    }
}

void Window::makeKeyAndVisible() {
    // A repeated call does nothing, so the root is not shown and told it appeared a second time.
    if (visible_) {
        return;
    }
    visible_ = true;
    if (root_ != nullptr) {
        Application::shared().display().show(*this, *root_);
    }
}

bool launchApplication(ApplicationDelegate& delegate, std::shared_ptr<ViewController> initial,
                       const LaunchOptions& options) {
    Application& application = Application::shared();
    application.setDelegate(&delegate);
    auto window = std::make_shared<Window>();
    // The window is still invisible, so this displays nothing; if the delegate swaps the root
    // during launch, only the replacement is shown.
    window->setRootViewController(std::move(initial));
    application.setWindow(window);
    delegate.setWindow(window);
    const bool launched = delegate.didFinishLaunchingWithOptions(application, options);
    // The root of this moment is displayed, as the platform does after launching.
    if (auto delegateWindow = delegate.window()) {
        application.setWindow(delegateWindow);
        delegateWindow->makeKeyAndVisible();
    }
    return launched;
}

int applicationMain(int argc, char** argv, ApplicationDelegate& delegate,
                    std::shared_ptr<ViewController> initial) {
    LaunchOptions options;
    for (int i = 0; i < argc; ++i) {
        options.arguments.emplace_back(argv[i]);
    }
    // A refused launch gives exit status 1 and the main loop is never entered.
    if (!launchApplication(delegate, std::move(initial), options)) {
        return 1;
    }
    return Application::shared().mainRunLoop().run();
}

}  // namespace zel::ui
