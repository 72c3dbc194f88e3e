/*
 * Checks how an alert numbers its buttons and how taps reach its delegate. The tests with a
 * HeadlessFace show alerts through it, then tap them by index or title; a tap goes to the topmost
 * alert and takes it off the screen, while the record of shown alerts stays.
 */
#include "ui/AlertView.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/FakeClock.h"
#include "tests/support/HeadlessFace.h"

namespace zel::ui {
namespace {

class RecordingDelegate : public AlertViewDelegate {
public:
    void alertViewClickedButtonAtIndex(const AlertView& alert, std::int64_t index) override {
        taps.emplace_back(alert.title(), index);
    }
    std::vector<std::pair<std::string, std::int64_t>> taps;
};

TEST(AlertViewTest, ButtonsAreTheCancelButtonThenTheOthersInOrder) {
    AlertView alert("t", "m", nullptr, "取消", {"更新", "x"});
    EXPECT_EQ(alert.buttonTitles(), (std::vector<std::string>{"取消", "更新", "x"}));
    EXPECT_EQ(alert.numberOfButtons(), 3);
    EXPECT_EQ(alert.cancelButtonIndex(), 0);

    // An empty cancel title makes no button, so "a" takes index 0 and the cancel index is -1.
    AlertView noCancel("t", "", nullptr, "", {"a"});
    EXPECT_EQ(noCancel.buttonTitles(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(noCancel.cancelButtonIndex(), -1);
}

TEST(AlertViewTest, ShowRecordsInOrderAndATapTellsTheDelegateTheIndex) {
    FakeClock clock;
    HeadlessFace face(clock);
    RecordingDelegate delegate;
    AlertView("first", "", &delegate, "OK").show();
    AlertView("second", "msg", &delegate, "取消", {"更新"}).show();
    ASSERT_EQ(face.alerts.shown().size(), 2u);
    EXPECT_EQ(face.alerts.shown()[0].title(), "first");
    const AlertView* top = face.alerts.top();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->message(), "msg");

    // The top alert has two buttons, with indexes 0 and 1.
    EXPECT_FALSE(face.alerts.tap(2));  // no such button: the alert stays
    EXPECT_TRUE(face.alerts.tapTitled("更新"));
    // "second" is gone, so this tap lands on "first".
    EXPECT_TRUE(face.alerts.tap(0));
    EXPECT_FALSE(face.alerts.tap(0));  // nothing left on screen
    // Taps arrive top first, the reverse of the order shown. "更新" reports 1 because the cancel
    // button holds index 0.
    EXPECT_EQ(delegate.taps,
              (std::vector<std::pair<std::string, std::int64_t>>{{"second", 1}, {"first", 0}}));
    EXPECT_EQ(face.alerts.shown().size(), 2u);
    EXPECT_TRUE(face.alerts.visible().empty());
}

TEST(AlertViewTest, ATapAfterTheDelegateIsGoneCallsNothing) {
    FakeClock clock;
    HeadlessFace face(clock);
    auto delegate = std::make_unique<RecordingDelegate>();
    AlertView("t", "", delegate.get(), "OK").show();
    // Destroyed while the alert is still up: the alert must then give a null delegate, and the tap
    // still succeeds.
    delegate.reset();
    const AlertView* top = face.alerts.top();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->delegate(), nullptr);
    EXPECT_TRUE(face.alerts.tap(0));
}

}  // namespace
}  // namespace zel::ui
