#pragma once
// A headless process for screen tests: the platform on a FakeClock with in-memory stores and
// the real HTTP client, every service host pointed at a loopback server, the headless face with
// the screens' recording fake views, and the process-wide values as in a new process.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/MainStoryboard.h"
#include "app/MavAppDelegate.h"
#include "core/ProcessValues.h"
#include "platform/Platform.h"
#include "screens/ZelPassViewController.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeForms.h"
#include "tests/support/FixedDevice.h"
#include "tests/support/HeadlessFace.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/MemoryStores.h"
#include "tests/support/RawHttpServer.h"
#include "ui/Application.h"

namespace zel::test {

// 2025-12-18 12:00:00 UTC, a whole minute.
inline constexpr double kMinute = 1766059200.0;

class ScreenFixture : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.serviceHost = server_.hostPort();
        settings_.storeHost = server_.hostPort();
        settings_.httpTimeoutMs = 5000;
        settings_.storeLookupTimeoutMs = 5000;
        http_ = makeCurlHttpClient();
        Platform p;
        p.clock = &clock_;
        p.settings = &settings_;
        p.preferences = &prefs_;
        p.credentials = &creds_;
        p.http = http_.get();
        p.device = &device_;
        p.reachability = nullptr;  // no monitor: tests set the network state flag themselves
        platform_.emplace(p);
        face_.emplace(clock_);
        process::resetForTests();
        ZelPassViewController::updateCheckGuard().resetForTests();
        ui::Application::shared().resetForTests();
    }
    void TearDown() override {
        ui::Application::shared().resetForTests();
        face_.reset();
        platform_.reset();
        process::resetForTests();
    }

    void bind(const std::string& phone, const std::string& code) {
        ASSERT_TRUE(prefs_.setString("sn", phone));
        creds_.items["secr"] = code;
    }
    void setNetwork(bool up) { process::networkState().store(up); }

    // Launches as the process entry does; returns the window's root.
    ui::ViewController* launch() {
        EXPECT_TRUE(ui::launchApplication(delegate_, makeInitialScreen()));
        return root();
    }
    ui::ViewController* root() const {
        auto window = ui::Application::shared().window();
        return window ? window->rootViewController().get() : nullptr;
    }
    ui::TabBarController* mainView() const { return dynamic_cast<ui::TabBarController*>(root()); }
    // The selected tab of the main tab view; a test failure, and SIZE_MAX, when the root is not
    // the tab view.
    std::size_t selectedTab() const {
        const ui::TabBarController* tabs = mainView();
        if (tabs == nullptr) {
            ADD_FAILURE() << "the root is not the main tab view";
            return SIZE_MAX;
        }
        return tabs->selectedIndex();
    }
    // The newest alert on screen; nullptr when none.
    const ui::AlertView* lastAlert() const { return face_->alerts.top(); }
    // The newest alert on screen, to read its fields: a test failure, and an empty alert, when
    // none is on screen. (Reading through lastAlert() after an ASSERT_NE still trips GCC's
    // null-dereference warning when it optimises.)
    const ui::AlertView& shownAlert() const {
        static const ui::AlertView none("", "", nullptr, "");
        const ui::AlertView* alert = lastAlert();
        if (alert == nullptr) {
            ADD_FAILURE() << "no alert on screen";
            return none;
        }
        return *alert;
    }
    template <typename T>
    T* tab(std::size_t index) const {
        auto* tabs = mainView();
        if (tabs == nullptr || index >= tabs->viewControllers().size()) {
            return nullptr;
        }
        return dynamic_cast<T*>(tabs->viewControllers()[index].get());
    }
    std::size_t requestsTo(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) {
            if (r.path == path) {
                ++n;
            }
        }
        return n;
    }

    FakeClock clock_{kMinute - 4.75};
    Settings settings_;
    MemoryPreferences prefs_;
    MemoryCredentialStore creds_;
    std::unique_ptr<HttpClient> http_;
    FixedDevice device_{DeviceInfo{"Test Model", "12.1"}};
    LoopbackServer server_;
    DeadPort deadPort_;  // a service host where nothing answers, for the dead-server cases
    std::optional<ScopedPlatform> platform_;
    std::optional<ui::HeadlessFace> face_;
    FakeForms forms_;
    ScopedForms scopedForms_{forms_};
    MavAppDelegate delegate_;
};

}  // namespace zel::test
