/*
 * Checks the views on their own, without a window or face: text fields share a single first
 * responder, a control passes itself to its action, and a web view keeps its requests. The current
 * responder is static state of TextField, so a test must leave it null for the next.
 */
#include "ui/View.h"

#include <gtest/gtest.h>

#include <memory>

namespace zel::ui {
namespace {

TEST(ViewTest, OneFirstResponderAtATime) {
    TextField a;
    TextField b;
    EXPECT_TRUE(a.becomeFirstResponder());
    EXPECT_TRUE(a.isFirstResponder());
    EXPECT_TRUE(b.becomeFirstResponder());
    EXPECT_FALSE(a.isFirstResponder());
    EXPECT_TRUE(a.resignFirstResponder());  // not the responder: nothing changes
    EXPECT_TRUE(b.isFirstResponder());
    EXPECT_TRUE(b.resignFirstResponder());
    EXPECT_EQ(TextField::currentFirstResponder(), nullptr);
    {
        // The field is destroyed while it is the responder; the shared pointer must not keep its
        // address.
        TextField c;
        c.becomeFirstResponder();
    }
    EXPECT_EQ(TextField::currentFirstResponder(), nullptr);  // a destroyed field gives it up
}

TEST(ViewTest, ControlSendsItsActionWithItselfAsSender) {
    Button button;
    button.sendActions();  // no action yet: nothing
    // Pairs which handler ran with the sender it got. A replaced handler that still ran would add
    // a second entry with 1.
    std::vector<std::pair<int, Control*>> calls;
    button.setAction([&](Control& sender) { calls.emplace_back(1, &sender); });
    button.sendActions();
    button.setAction([&](Control& sender) { calls.emplace_back(2, &sender); });  // replaces it
    button.sendActions();
    EXPECT_EQ(calls, (std::vector<std::pair<int, Control*>>{{1, &button}, {2, &button}}));
}

TEST(ViewTest, WebViewRecordsEveryRequestInOrder) {
    WebView web;
    web.loadRequest("http://a/1");
    web.loadRequest("http://a/2");
    EXPECT_EQ(web.requests(), (std::vector<std::string>{"http://a/1", "http://a/2"}));
}

}  // namespace
}  // namespace zel::ui
