#pragma once
// The application delegate: when launching has finished, chooses the first screen from the
// bound phone number (the bind phone screen stays the root when it is empty; otherwise the main
// tab view "mainView" becomes the root).
#include <memory>

#include "ui/Application.h"

namespace zel {

class MavAppDelegate : public ui::ApplicationDelegate {
public:
    std::shared_ptr<ui::Window> window() const override { return window_; }
    void setWindow(std::shared_ptr<ui::Window> window) override { window_ = std::move(window); }

    // Always true; the launch options are not read.
    bool didFinishLaunchingWithOptions(ui::Application& application,
                                       const ui::LaunchOptions& options) override;
    // The five lifecycle notifications do nothing: the base's.

private:
    std::shared_ptr<ui::Window> window_;
};

}  // namespace zel
