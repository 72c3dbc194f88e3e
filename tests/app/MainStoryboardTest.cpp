// The app's arrangement of the screens: the first screen, the segue "jump2main" to the main tab
// view and its tabs, and every screen's form bound through its typed outlets, its controls
// titled by the screen, the overlay hidden.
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

TEST_F(MainStoryboardTest, InitialScreenTabsAndSegue) {
    auto initial = makeInitialScreen();
    // The cast gives null for any other screen class, and the assertion then ends the test before
    // the pointer is used.
    auto* bind = dynamic_cast<ZelBindPhoneViewController*>(initial.get());
    ASSERT_NE(bind, nullptr);
    // Checked before the call, so a segue that was not set up fails here instead of being invoked.
    ASSERT_TRUE(bind->jump2main);
    auto destination = bind->jump2main();
    auto* main = dynamic_cast<ui::TabBarController*>(destination.get());
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->viewControllers().size(), 3u);
    // The positions matter as well as the types: the other tests of this suite cast the tabs by
    // the same indexes 0, 1 and 2.
    EXPECT_NE(dynamic_cast<ZelPassViewController*>(main->viewControllers()[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<ZelReplacePhoneViewController*>(main->viewControllers()[1].get()),
              nullptr);
    EXPECT_NE(dynamic_cast<MavHelpViewController*>(main->viewControllers()[2].get()), nullptr);
    EXPECT_EQ(main->selectedIndex(), 0u);
    for (const auto& child : main->viewControllers()) {
        // Compares addresses: each tab must point back to this very controller.
        EXPECT_EQ(child->tabBarController(), main);
    }
    // Both results live until the end of the statement, so the second cannot reuse the address of
    // a freed first one and look equal.
    EXPECT_NE(makeMainView(), makeMainView());  // a new main tab view each time
}

TEST_F(MainStoryboardTest, EveryScreenBindsItsOutletsAndTitlesItsControls) {
    auto main = makeMainView();
    auto* pass = dynamic_cast<ZelPassViewController*>(main->viewControllers()[0].get());
    auto* replace = dynamic_cast<ZelReplacePhoneViewController*>(main->viewControllers()[1].get());
    auto* help = dynamic_cast<MavHelpViewController*>(main->viewControllers()[2].get());
    // Built directly, since the bind phone screen is not one of the tabs.
    ZelBindPhoneViewController bind;
    ASSERT_NE(pass, nullptr);
    ASSERT_NE(replace, nullptr);
    ASSERT_NE(help, nullptr);

    test::FakePassView& passView = test::viewOf(*pass);
    // Outlets are compared by address. A label of the right kind that belongs to another view, or
    // two outlets swapped, would fail.
    EXPECT_EQ(pass->lblPass, &passView.lblPass);
    EXPECT_EQ(pass->lblTime, &passView.lblTime);
    EXPECT_EQ(pass->imgInfoBack, &passView.imgInfoBack);
    EXPECT_EQ(pass->lblUserId, &passView.lblUserId);
    EXPECT_EQ(pass->lblNextPass, &passView.lblNextPass);
    EXPECT_EQ(pass->lblClockNotice, &passView.lblClockNotice);
    EXPECT_EQ(passView.RefrestOtp.title(), "校准");
    EXPECT_EQ(passView.btnDisInfo.title(), "信息");
    EXPECT_EQ(passView.btnDisHelp.title(), "帮助");
    EXPECT_EQ(passView.imgInfoBack.imageName(), "info_back");

    test::FakeBindView& bindView = test::viewOf(bind);
    EXPECT_EQ(bind.txtPhone, &bindView.txtPhone);
    EXPECT_EQ(bind.txtSecCode, &bindView.txtSecCode);
    test::FakeReplaceView& replaceView = test::viewOf(*replace);
    EXPECT_EQ(replace->txtPhone, &replaceView.txtPhone);
    EXPECT_EQ(replace->txtSecCode, &replaceView.txtSecCode);
    // Both phone screens title their buttons alike.
    EXPECT_EQ(bindView.BtnSendCode.title(), "获取验证码");
    EXPECT_EQ(bindView.BtnBindPhone.title(), "绑定");
    // Compared with the bind view's titles, which the two lines above pin to literals, so the
    // replace screen is held to the same text.
    EXPECT_EQ(replaceView.btnSendCode.title(), bindView.BtnSendCode.title());
    EXPECT_EQ(replaceView.btnBindPhone.title(), bindView.BtnBindPhone.title());

    EXPECT_EQ(help->webView, &test::viewOf(*help).webView);
}

TEST_F(MainStoryboardTest, OverlayNextCodeAndClockNoticeStartHidden) {
    // The fixture's clock starts with 5 s left in its minute: 5 - 15 + 60 = 50.
    clock_.advance(15.0);  // 50 s left: no next code to show
    ZelPassViewController screen;
    screen.loadViewIfNeeded();
    // The outlets are null until the view binds them; stop here before the dereferences below.
    ASSERT_NE(screen.lblPass, nullptr);
    EXPECT_TRUE(screen.imgInfoBack->isHidden());
    EXPECT_TRUE(screen.lblUserId->isHidden());
    EXPECT_TRUE(screen.lblNextPass->isHidden());
    EXPECT_TRUE(screen.lblClockNotice->isHidden());
    // The code and its countdown must show, so a view with everything hidden does not pass.
    EXPECT_FALSE(screen.lblPass->isHidden());
    EXPECT_FALSE(screen.lblTime->isHidden());
}

}  // namespace
}  // namespace zel
