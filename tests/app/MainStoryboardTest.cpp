// The storyboard "MainStoryboard": scenes, tabs, segue, and every outlet and action of the four
// screens connected by the headless factory.
#include "app/MainStoryboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screens/MavHelpViewController.h"
#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"
#include "screens/ZelReplacePhoneViewController.h"
#include "tests/screens/ScreenFixture.h"

namespace zel {
namespace {

class MainStoryboardTest : public test::ScreenFixture {};

TEST_F(MainStoryboardTest, InitialSceneTabsAndSegue) {
    auto storyboard = ui::Storyboard::storyboardWithName("MainStoryboard");
    ASSERT_NE(storyboard, nullptr);
    EXPECT_NE(dynamic_cast<ZelBindPhoneViewController*>(
                  storyboard->instantiateInitialViewController().get()),
              nullptr);
    EXPECT_EQ(storyboard->segueDestination("ZelBindPhoneViewController", "jump2main"), "mainView");
    auto main = std::dynamic_pointer_cast<ui::TabBarController>(
        storyboard->instantiateViewControllerWithIdentifier("mainView"));
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->viewControllers().size(), 3u);
    EXPECT_NE(dynamic_cast<ZelPassViewController*>(main->viewControllers()[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<ZelReplacePhoneViewController*>(main->viewControllers()[1].get()),
              nullptr);
    EXPECT_NE(dynamic_cast<MavHelpViewController*>(main->viewControllers()[2].get()), nullptr);
    EXPECT_EQ(storyboard->instantiateViewControllerWithIdentifier("nothing"), nullptr);
}

TEST_F(MainStoryboardTest, EveryOutletAndActionOfEveryScreenIsConnected) {
    struct Row {
        const char* scene;
        std::vector<std::string> outlets;
        std::vector<std::string> actions;  // the controls, named as their actions
    };
    const Row rows[] = {
        {"ZelPassViewController",
         {"imgInfoBack", "lblClockNotice", "lblNextPass", "lblPass", "lblTime", "lblUserId"},
         {"RefrestOtp", "btnDisHelp", "btnDisInfo"}},
        {"ZelBindPhoneViewController", {"txtPhone", "txtSecCode"}, {"BtnBindPhone", "BtnSendCode"}},
        {"ZelReplacePhoneViewController",
         {"txtPhone", "txtSecCode"},
         {"btnBindPhone", "btnSendCode"}},
        {"MavHelpViewController", {"webView"}, {}},
    };
    auto storyboard = ui::Storyboard::storyboardWithName("MainStoryboard");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scene);
        auto controller = storyboard->instantiateViewControllerWithIdentifier(row.scene);
        ASSERT_NE(controller, nullptr);
        EXPECT_EQ(controller->outletNames(), row.outlets);
        controller->loadViewIfNeeded();
        EXPECT_TRUE(controller->unconnectedOutlets().empty());
        for (const auto& action : row.actions) {
            auto* control = controller->view()->find<ui::Control>(action);
            EXPECT_NE(control, nullptr) << action;
        }
    }
}

TEST_F(MainStoryboardTest, OverlayStartsHidden) {
    auto pass = ui::Storyboard::storyboardWithName("MainStoryboard")
                    ->instantiateViewControllerWithIdentifier("ZelPassViewController");
    auto* screen = dynamic_cast<ZelPassViewController*>(pass.get());
    ASSERT_NE(screen, nullptr);
    screen->loadViewIfNeeded();
    EXPECT_TRUE(screen->imgInfoBack->isHidden());
    EXPECT_TRUE(screen->lblUserId->isHidden());
    EXPECT_FALSE(screen->lblPass->isHidden());
}

}  // namespace
}  // namespace zel
