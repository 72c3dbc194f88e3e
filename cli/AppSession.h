#pragma once
// One run of the app for a verb: the terminal face (alerts printed on the verb's output), the
// app's first screen and MavAppDelegate's launch choice. Nothing is displayed at
// launch (the terminal face's quiet display), so no screen loads by itself: a verb loads the
// screens it drives, and those load as on the platform (viewDidLoad and all).
#include <cstddef>
#include <iosfwd>
#include <vector>

#include "app/MavAppDelegate.h"
#include "term/TerminalFace.h"
#include "ui/Application.h"

namespace zel::cli {

class AppSession {
public:
    // Installs the terminal face over platform()'s clock; the platform must be installed.
    explicit AppSession(std::ostream& out);
    // Drops the window and its screens (their timers stop), then the face.
    ~AppSession();
    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;

    // The launch choice; false (with a line on `err`) when launch failed.
    bool launch(std::ostream& err);
    // True when the launch chose the main tab view (a bound token).
    bool bound() const { return mainView() != nullptr; }
    ui::ViewController* root() const;
    ui::TabBarController* mainView() const;

    // Tab `index` of the main tab view as a T, its view loaded; nullptr when unbound or not a T.
    template <typename T>
    T* loadedTab(std::size_t index) const {
        ui::TabBarController* tabs = mainView();
        if (tabs == nullptr || index >= tabs->viewControllers().size()) {
            return nullptr;
        }
        auto* screen = dynamic_cast<T*>(tabs->viewControllers()[index].get());
        if (screen != nullptr) {
            screen->loadViewIfNeeded();
        }
        return screen;
    }
    // The root (the bind phone screen when unbound) as a T, its view loaded.
    template <typename T>
    T* loadedRoot() const {
        auto* screen = dynamic_cast<T*>(root());
        if (screen != nullptr) {
            screen->loadViewIfNeeded();
        }
        return screen;
    }

    term::TerminalFace& face() { return face_; }
    // Every alert shown so far, in order.
    const std::vector<ui::AlertView>& alerts() const { return face_.alerts.shown(); }

private:
    term::TerminalFace face_;
    MavAppDelegate delegate_;
};

}  // namespace zel::cli
