// The launch choice of MavAppDelegate on the headless face.
#include "app/MavAppDelegate.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "screens/MavHelpViewController.h"
#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"
#include "screens/ZelReplacePhoneViewController.h"
#include "tests/screens/ScreenFixture.h"

namespace zel {
namespace {

// Launches MavAppDelegate on a headless screen fixture and checks which root controller it
// installs, as decided by the stored "sn" preference. Preferences are seeded before the launch,
// because the choice is made then from what is stored. A table-driven suite covers absent, empty,
// blank and real values of "sn". A plain fixture covers a bound phone without its code, a delegate
// without a window, and the lifecycle callbacks.
struct LaunchRow {
    const char* name;
    std::optional<std::string> sn;  // nullopt: no "sn" at all
    // True when the three-tab controller is expected as root, false when the bind phone screen is.
    bool mainView;
};

// GoogleTest finds this by argument-dependent lookup, so a failing row is reported by its name
// rather than as a dump of the struct's bytes.
void PrintTo(const LaunchRow& row, std::ostream* os) {
    *os << row.name;
}

class LaunchTest : public test::ScreenFixture, public ::testing::WithParamInterface<LaunchRow> {};

TEST_P(LaunchTest, TheBoundPhoneNumberChoosesTheFirstScreen) {
    const LaunchRow& row = GetParam();
    // With nullopt the key stays unwritten, which keeps an absent "sn" a separate case from an
    // empty one; both must lead to the bind phone screen.
    if (row.sn) {
        ASSERT_TRUE(prefs_.setString("sn", *row.sn));
    }
    launch();
    ASSERT_NE(root(), nullptr);
    if (!row.mainView) {
        EXPECT_NE(dynamic_cast<ZelBindPhoneViewController*>(root()), nullptr);
        EXPECT_TRUE(root()->isViewLoaded());  // it is the screen displayed
        return;
    }
    ASSERT_NE(mainView(), nullptr);
    ASSERT_EQ(mainView()->viewControllers().size(), 3u);
    EXPECT_NE(tab<ZelPassViewController>(0), nullptr);
    EXPECT_NE(tab<ZelReplacePhoneViewController>(1), nullptr);
    EXPECT_NE(tab<MavHelpViewController>(2), nullptr);
    EXPECT_EQ(mainView()->selectedIndex(), 0u);
    EXPECT_TRUE(tab<ZelPassViewController>(0)->isViewLoaded());
    // The bind phone screen was never displayed: it did not calibrate.
    EXPECT_EQ(requestsTo("/UtcNow/"), 0u);
}

// The one-blank row pins the rule that "sn" is not trimmed: " " is not empty, so it counts as
// bound. The row names become part of the test names, where GoogleTest accepts no blanks.
INSTANTIATE_TEST_SUITE_P(Rows, LaunchTest,
                         ::testing::Values(LaunchRow{"snMissing", std::nullopt, false},
                                           LaunchRow{"snEmpty", std::string(), false},
                                           LaunchRow{"snOneBlank", std::string(" "), true},
                                           LaunchRow{"snPhone", std::string("13800138000"), true}),
                         [](const auto& row) { return std::string(row.param.name); });

class DelegateTest : public test::ScreenFixture {};

TEST_F(DelegateTest, BoundWithoutAVerificationCodeStillShowsTheMainTabView) {
    ASSERT_TRUE(prefs_.setString("sn", "13800138000"));
    launch();
    auto* pass = tab<ZelPassViewController>(0);
    ASSERT_NE(pass, nullptr);
    ASSERT_NE(pass->lblPass, nullptr);
    // A bound phone is the main tab view even when its code is lost: the password screen shows
    // no code and the notice to bind again on the replace phone tab (tab 1).
    EXPECT_EQ(pass->lblPass->text(), "- - - - - - ");
    ASSERT_NE(pass->lblBindNotice, nullptr);
    EXPECT_FALSE(pass->lblBindNotice->isHidden());
    EXPECT_NE(tab<ZelReplacePhoneViewController>(1), nullptr);
}

TEST_F(DelegateTest, DidFinishLaunchingAnswersTrueAndWithoutAWindowChangesNothing) {
    ASSERT_TRUE(prefs_.setString("sn", "13800138000"));
    MavAppDelegate delegate;
    EXPECT_TRUE(delegate.didFinishLaunchingWithOptions(ui::Application::shared(), {}));
    EXPECT_EQ(delegate.window(), nullptr);
    // The same delegate is called again, now with a window whose root is the bind phone screen.
    // Since "sn" is stored, that root must give way to the tab bar controller, so a launch that
    // left the window alone would fail here.
    auto window = std::make_shared<ui::Window>();
    auto initial = std::make_shared<ZelBindPhoneViewController>();
    window->setRootViewController(initial);
    delegate.setWindow(window);
    EXPECT_TRUE(delegate.didFinishLaunchingWithOptions(ui::Application::shared(), {}));
    EXPECT_NE(dynamic_cast<ui::TabBarController*>(window->rootViewController().get()), nullptr);
}

TEST_F(DelegateTest, LifecycleNotificationsChangeNothing) {
    bind("13800138000", "246810");
    ASSERT_TRUE(prefs_.setInteger("time", 12));
    launch();
    ui::ViewController* before = root();
    // The snapshots are taken after launch, so whatever launching itself stores or schedules is
    // not blamed on the callbacks.
    const auto prefsBefore = prefs_.values;
    const auto credsBefore = creds_.items;
    const std::size_t timers = face_->runLoop.timerCount();
    auto& app = ui::Application::shared();
    delegate_.applicationWillResignActive(app);
    delegate_.applicationDidEnterBackground(app);
    delegate_.applicationWillEnterForeground(app);
    delegate_.applicationDidBecomeActive(app);
    delegate_.applicationWillTerminate(app);
    EXPECT_EQ(root(), before);
    EXPECT_EQ(prefs_.values, prefsBefore);
    EXPECT_EQ(creds_.items, credsBefore);
    EXPECT_EQ(face_->runLoop.timerCount(), timers);
    // The total must equal the "/lookup" requests alone: update checks may occur in any number,
    // but a single "/UtcNow/" request would make the total larger.
    EXPECT_EQ(server_.requestCount(), requestsTo("/lookup"));  // nothing recalibrated
}

}  // namespace
}  // namespace zel
