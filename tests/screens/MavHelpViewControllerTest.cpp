// The help screen on the headless face: the page is requested once per screen instance, when
// its view loads, as a plain URL of the service host.
#include "screens/MavHelpViewController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/screens/ScreenFixture.h"

namespace zel {
namespace {

class HelpScreenTest : public test::ScreenFixture {
protected:
    std::string helpUrl() const { return "http://" + server_.hostPort() + "/help/default.html"; }
};

TEST_F(HelpScreenTest, RequestsTheHelpPageOnceWhenItsViewLoads) {
    MavHelpViewController help;
    EXPECT_EQ(MavHelpViewController::helpPageUrl(), helpUrl());
    EXPECT_EQ(help.webView, nullptr);  // nothing before the view loads
    help.loadViewIfNeeded();
    help.loadViewIfNeeded();
    EXPECT_EQ(test::viewOf(help).webView.requests(), std::vector<std::string>{helpUrl()});
}

TEST_F(HelpScreenTest, TheTabLoadsThePageOnceHoweverOftenItIsVisited) {
    bind("13800138000", "246810");
    launch();
    auto* help = tab<MavHelpViewController>(2);
    ASSERT_NE(help, nullptr);
    EXPECT_FALSE(help->isViewLoaded());  // not before its tab is first shown

    const std::size_t alertsBefore = face_->alerts.shown().size();
    for (int visit = 0; visit < 3; ++visit) {
        mainView()->setSelectedIndex(2);
        mainView()->setSelectedIndex(0);
    }
    ASSERT_NE(help->webView, nullptr);
    EXPECT_EQ(help->webView->requests(), std::vector<std::string>{helpUrl()});
    // The screen itself makes no request of its own and shows no alert, page or no page.
    EXPECT_EQ(requestsTo("/help/default.html"), 0u);
    EXPECT_EQ(face_->alerts.shown().size(), alertsBefore);
}

TEST_F(HelpScreenTest, EachScreenInstanceRequestsItsOwnPage) {
    bind("13800138000", "246810");
    launch();
    auto* pass = tab<ZelPassViewController>(0);
    ASSERT_NE(pass, nullptr);
    pass->btnDisHelp(nullptr);  // through the password screen's help button
    auto* first = tab<MavHelpViewController>(2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->webView, nullptr);
    EXPECT_EQ(first->webView->requests().size(), 1u);

    auto second = makeMainView();
    auto* help = dynamic_cast<MavHelpViewController*>(second->viewControllers().at(2).get());
    ASSERT_NE(help, nullptr);
    help->loadViewIfNeeded();
    ASSERT_NE(help->webView, nullptr);
    EXPECT_EQ(help->webView->requests(), std::vector<std::string>{helpUrl()});
}

}  // namespace
}  // namespace zel
