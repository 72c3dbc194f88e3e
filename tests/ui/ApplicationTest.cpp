// The application object: the fallbacks with no face, ScopedFace, and the window's root.
#include "ui/Application.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/FakeClock.h"
#include "tests/support/HeadlessFace.h"
#include "tests/support/LogCapture.h"

namespace zel::ui {
namespace {

// No HeadlessFace or ScopedFace is built here, so the shared application runs on its fallbacks.
// The test relies on that state: a face left installed by an earlier test would stop it at the
// alerts assertion.
TEST(ApplicationTest, WithNoFaceAlertsAndUrlsAreLoggedAndDropped) {
    test::LogCapture log;
    Application& app = Application::shared();
    ASSERT_EQ(app.face().alerts, nullptr);
    AlertView("校准成功", "", nullptr, "OK").show();
    EXPECT_TRUE(log.contains("alert dropped (no face): 校准成功"));
    EXPECT_FALSE(app.openURL("itms-apps://h/p?id=1"));
    EXPECT_FALSE(log.contains("itms-apps"));  // a URL never goes to the log
    // The main run loop works without a face as well: scheduling still yields a valid timer,
    // though nothing here runs the loop to fire it.
    auto timer = app.mainRunLoop().scheduledTimer(1.0, true, [](Timer&) {});
    EXPECT_TRUE(timer->isValid());
}

// Faces nest like scopes. "a" reaches inner alone; once inner is destroyed, outer is current again
// and records just "b". When outer goes too, the face has no URL opener.
TEST(ApplicationTest, ScopedFaceInstallsAndRestores) {
    FakeClock clock;
    {
        HeadlessFace outer(clock);
        {
            HeadlessFace inner(clock);
            EXPECT_TRUE(Application::shared().openURL("a"));
            EXPECT_EQ(inner.urls.opened().size(), 1u);
        }
        EXPECT_TRUE(Application::shared().openURL("b"));
        EXPECT_EQ(outer.urls.opened(), std::vector<std::string>{"b"});
    }
    EXPECT_EQ(Application::shared().face().urls, nullptr);
}

// Whether the controller behind `weak` is still alive and on screen.
bool appeared(const std::weak_ptr<ViewController>& weak) {
    // The lock keeps the controller alive while it is queried; an expired pointer counts as not
    // appeared.
    const auto controller = weak.lock();
    return controller != nullptr && controller->isAppeared();
}

TEST(ApplicationTest, WindowKeepsTheReplacedRootUntilTheNextSwitch) {
    FakeClock clock;
    HeadlessFace face(clock);
    Window window;
    auto first = std::make_shared<ViewController>();
    std::weak_ptr<ViewController> weakFirst = first;
    // Moving the pointer leaves the test with a weak reference only, so from here the window alone
    // decides how long the first root lives.
    window.setRootViewController(std::move(first));
    window.makeKeyAndVisible();
    EXPECT_TRUE(appeared(weakFirst));

    window.setRootViewController(std::make_shared<ViewController>());
    ASSERT_FALSE(weakFirst.expired());  // kept: the switch may come from inside it
    EXPECT_FALSE(appeared(weakFirst));
    EXPECT_TRUE(window.rootViewController()->isAppeared());

    // The window keeps one replaced root. This switch puts the second root in that place, which
    // releases the first.
    window.setRootViewController(std::make_shared<ViewController>());
    EXPECT_TRUE(weakFirst.expired());
}

TEST(ApplicationTest, AnInvisibleWindowDisplaysNothingUntilMadeVisible) {
    FakeClock clock;
    HeadlessFace face(clock);
    Window window;
    auto root = std::make_shared<ViewController>();
    // Setting the root of a window that isn't visible only stores it; the view loads and appears
    // in makeKeyAndVisible.
    window.setRootViewController(root);
    EXPECT_FALSE(root->isViewLoaded());
    window.makeKeyAndVisible();
    EXPECT_TRUE(root->isViewLoaded());
    EXPECT_TRUE(root->isAppeared());
}

}  // namespace
}  // namespace zel::ui
