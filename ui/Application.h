#pragma once
// The application object, its window and delegate, and the face behind them: the stand-in for
// the platform's application, window, application delegate and application main.
//
// A face (headless, terminal, Qt) provides these parts, installed into Application::shared()
// as one Face (ScopedFace for a bounded time):
//   AlertPresenter (ui/AlertView.h) puts alerts on screen;
//   UrlOpener hands a URL to another application;
//   RunLoop (ui/RunLoop.h) runs the main loop and its timers;
//   Display puts a window's root view controller on screen and delivers its appear events;
//   Worker (ui/Worker.h) runs the blocking part of actions (optional: at once when absent).
// With no face installed, alerts and URLs are logged and dropped, timers never fire, and
// display loads the views and delivers the appear events at once. (The forms of the screens are
// the screens' matter: screens/Forms.h.)
#include <memory>
#include <string>
#include <vector>

#include "ui/AlertView.h"
#include "ui/RunLoop.h"
#include "ui/ViewController.h"
#include "ui/Worker.h"

namespace zel::ui {

class Application;
class Window;

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // As openURL:: hands `url` to whatever application opens it; true when one took it.
    virtual bool openURL(const std::string& url) = 0;
};

class Display {
public:
    virtual ~Display() = default;
    // `root` has become the root of `window` while the window is visible (or the window has
    // just become visible): put its view on screen, loading it first when needed, and deliver
    // root.notifyDidAppear(false) once it is shown (which also reaches the selected tab's
    // child). The headless face does both at once.
    virtual void show(Window& window, ViewController& root) = 0;
    // Tab bar `tabs`, on screen, has selected another tab: show tabs.selectedViewController(),
    // loading its view when needed, and deliver its notifyDidAppear(false) once shown. (The
    // previous child has already been sent notifyDidDisappear.)
    virtual void selectionChanged(TabBarController& tabs) = 0;
};

struct Face {
    AlertPresenter* alerts = nullptr;
    UrlOpener* urls = nullptr;
    RunLoop* runLoop = nullptr;
    Display* display = nullptr;
    Worker* worker = nullptr;  // none: requests run at once (InlineWorker)
};

class Window {
public:
    const std::shared_ptr<ViewController>& rootViewController() const { return root_; }
    // Replaces the root. While the window is visible, the old root disappears and the face's
    // Display shows the new one. The old root is kept alive until the next replacement, so a
    // controller may replace itself from one of its actions.
    void setRootViewController(std::shared_ptr<ViewController> root);
    // Makes the window visible and shows its root through the face's Display.
    void makeKeyAndVisible();
    bool isVisible() const { return visible_; }

private:
    std::shared_ptr<ViewController> root_;
    std::shared_ptr<ViewController> retired_;  // the previous root, kept until the next switch
    bool visible_ = false;
};

// What the platform passes at launch: the process's arguments (not read by the product).
struct LaunchOptions {
    std::vector<std::string> arguments;
};

// The application delegate. Its window property is set by launch, before
// didFinishLaunchingWithOptions, to the window it created with the initial screen.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual std::shared_ptr<Window> window() const = 0;
    virtual void setWindow(std::shared_ptr<Window> window) = 0;

    virtual bool didFinishLaunchingWithOptions(Application& application,
                                               const LaunchOptions& options) = 0;
    virtual void applicationWillResignActive(Application&) {}
    virtual void applicationDidEnterBackground(Application&) {}
    virtual void applicationWillEnterForeground(Application&) {}
    virtual void applicationDidBecomeActive(Application&) {}
    virtual void applicationWillTerminate(Application&) {}
};

class Application {
public:
    // The one application object of the process (sharedApplication).
    static Application& shared();

    ApplicationDelegate* delegate() const { return delegate_; }
    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
    // The key window (the one launch created); nullptr before launch.
    const std::shared_ptr<Window>& window() const { return window_; }
    void setWindow(std::shared_ptr<Window> window) { window_ = std::move(window); }

    // Hands `url` to the face's URL opener.
    bool openURL(const std::string& url);

    // The installed face's parts (the fallbacks above when none is installed).
    const Face& face() const { return face_; }
    void setFace(const Face& face);
    AlertPresenter& alertPresenter() const;
    UrlOpener& urlOpener() const;
    RunLoop& mainRunLoop() const;
    Display& display() const;
    Worker& worker() const;

    // Back to the state before launch: no window, no delegate (the face stays). Tests.
    void resetForTests();

private:
    Application();
    ApplicationDelegate* delegate_ = nullptr;
    std::shared_ptr<Window> window_;
    Face face_;
    Face fallback_;
};

// Installs `face` into Application::shared() for the object's lifetime; restores the previous
// one after.
class ScopedFace {
public:
    explicit ScopedFace(const Face& face) : saved_(Application::shared().face()) {
        Application::shared().setFace(face);
    }
    ~ScopedFace() { Application::shared().setFace(saved_); }
    ScopedFace(const ScopedFace&) = delete;
    ScopedFace& operator=(const ScopedFace&) = delete;

private:
    Face saved_;
};

// Launch without running the loop, as the platform's application main does before its loop:
// sets `delegate` as the application's delegate; creates the window with `initial` as its root
// (not displayed yet); sets the delegate's window; calls didFinishLaunchingWithOptions; makes
// the window key and visible (which displays the root of that moment). Returns what the
// delegate returned.
bool launchApplication(ApplicationDelegate& delegate, std::shared_ptr<ViewController> initial,
                       const LaunchOptions& options = {});

// The stand-in for UIApplicationMain: launchApplication with the arguments, then runs the main
// run loop; returns its status (the process's exit status). The face must be installed first.
int applicationMain(int argc, char** argv, ApplicationDelegate& delegate,
                    std::shared_ptr<ViewController> initial);

}  // namespace zel::ui
