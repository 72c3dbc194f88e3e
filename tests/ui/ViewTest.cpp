#include "ui/View.h"

#include <gtest/gtest.h>

#include <memory>

namespace zel::ui {
namespace {

TEST(ViewTest, FindSearchesTheTreeByNameAndType) {
    View root("root");
    auto* box = root.addSubview(std::make_unique<View>("box"));
    auto* label = box->addSubview(std::make_unique<Label>("lblPass"));
    auto* field = root.addSubview(std::make_unique<TextField>("txtPhone"));
    EXPECT_EQ(root.find<Label>("lblPass"), label);
    EXPECT_EQ(root.find("txtPhone"), field);
    EXPECT_EQ(root.find<Label>("txtPhone"), nullptr);  // a text field is no label
    EXPECT_EQ(root.find("nothing"), nullptr);
    EXPECT_EQ(label->superview(), box);
}

TEST(ViewTest, OneFirstResponderAtATime) {
    TextField a("a");
    TextField b("b");
    EXPECT_TRUE(a.becomeFirstResponder());
    EXPECT_TRUE(a.isFirstResponder());
    EXPECT_TRUE(b.becomeFirstResponder());
    EXPECT_FALSE(a.isFirstResponder());
    EXPECT_TRUE(a.resignFirstResponder());  // not the responder: nothing changes
    EXPECT_TRUE(b.isFirstResponder());
    EXPECT_TRUE(b.resignFirstResponder());
    EXPECT_EQ(TextField::currentFirstResponder(), nullptr);
    {
        TextField c("c");
        c.becomeFirstResponder();
    }
    EXPECT_EQ(TextField::currentFirstResponder(), nullptr);  // a destroyed field gives it up
}

TEST(ViewTest, ControlSendsItsActionsInOrderWithItselfAsSender) {
    Button button("b");
    std::vector<std::pair<int, Control*>> calls;
    button.addAction([&](Control& sender) { calls.emplace_back(1, &sender); });
    button.addAction([&](Control& sender) { calls.emplace_back(2, &sender); });
    button.sendActions();
    EXPECT_EQ(calls, (std::vector<std::pair<int, Control*>>{{1, &button}, {2, &button}}));
}

TEST(ViewTest, WebViewRecordsEveryRequestInOrder) {
    WebView web("webView");
    web.loadRequest("http://a/1");
    web.loadRequest("http://a/2");
    EXPECT_EQ(web.requests(), (std::vector<std::string>{"http://a/1", "http://a/2"}));
}

}  // namespace
}  // namespace zel::ui
