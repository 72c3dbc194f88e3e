// Alerts as QMessageBox: the texts, the buttons in order, the index told to the delegate after
// the box has closed, and a delegate that is gone.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>
#include <QWidget>

#include "qt/QtAlertPresenter.h"
#include "tests/qt/QtTestApp.h"
#include "ui/Application.h"

namespace zel::test {
namespace {

// Presents alerts over a plain widget and drives the resulting message boxes by button clicks or
// the Escape key. The fixture owns the window and the presenter; a RecordingDelegate notes each
// tap's title and index, and whether an alert was still visible at that moment. The call to the
// delegate comes through the event loop, so a test presents, waits for the box, taps, and then
// processes events until the tap is recorded. The list of visible alerts is static, which is why
// the fixture dismisses what a test leaves open.
class RecordingDelegate final : public ui::AlertViewDelegate {
public:
    void alertViewClickedButtonAtIndex(const ui::AlertView& alert, std::int64_t index) override {
        taps.emplace_back(alert.title(), index);
        stillOnScreen = !qt::QtAlertPresenter::visibleAlerts().empty();
    }
    std::vector<std::pair<std::string, std::int64_t>> taps;
    // Starts as true, so the check for a closed box can pass only if the delegate was really
    // called.
    bool stillOnScreen = true;
};

class QtAlertPresenterTest : public ::testing::Test {
protected:
    void TearDown() override { dismissAlerts(); }
    // Declared before the presenter, whose callback returns its address, so it is destroyed after
    // it.
    QWidget window_;
    qt::QtAlertPresenter presenter_{[this] { return &window_; }};
};

struct TapCase {
    const char* name;
    const char* tap;  // the button title clicked; nullptr: Escape
    std::int64_t index;
};

void PrintTo(const TapCase& c, std::ostream* os) {
    *os << c.name;
}

class QtAlertTapTest : public QtAlertPresenterTest,
                       public ::testing::WithParamInterface<TapCase> {};

TEST_P(QtAlertTapTest, TheTappedIndexReachesTheDelegateAfterTheBoxClosed) {
    RecordingDelegate delegate;
    presenter_.present(
        ui::AlertView("检测到更新", "点击更新跳转到Appstore", &delegate, "取消", {"更新"}));
    QMessageBox* box = waitForAlert();
    ASSERT_NE(box, nullptr);
    // The alert's title is the box's text; the window title holds the application's name instead.
    EXPECT_EQ(box->windowTitle(), QApplication::applicationDisplayName()) << "the title once";
    EXPECT_EQ(box->text(), QString::fromUtf8("检测到更新"));
    EXPECT_EQ(box->informativeText(), QString::fromUtf8("点击更新跳转到Appstore"));
    EXPECT_EQ(alertButtons(box),
              (QStringList{QString::fromUtf8("取消"), QString::fromUtf8("更新")}));
    EXPECT_EQ(box->parentWidget(), &window_);
    EXPECT_TRUE(box->isModal());

    if (GetParam().tap != nullptr) {
        ASSERT_TRUE(clickAlertButton(box, QString::fromUtf8(GetParam().tap)));
    } else {
        // Escape must count as the cancel button, so its row expects index 0 just as a click on
        // that button does.
        QTest::keyClick(box, Qt::Key_Escape);
    }
    ASSERT_TRUE(processEventsUntil([&] { return !delegate.taps.empty(); }));
    ASSERT_EQ(delegate.taps.size(), 1u);
    EXPECT_EQ(delegate.taps[0].second, GetParam().index);
    EXPECT_EQ(delegate.taps[0].first, "检测到更新");
    EXPECT_FALSE(delegate.stillOnScreen);
}

INSTANTIATE_TEST_SUITE_P(Rows, QtAlertTapTest,
                         ::testing::Values(TapCase{"Cancel", "取消", 0},
                                           TapCase{"Other", "更新", 1},
                                           TapCase{"Escape", nullptr, 0}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(QtAlertPresenterTest, EmptyMessageLeavesNoInformativeText) {
    RecordingDelegate delegate;
    presenter_.present(ui::AlertView("校准成功", "", &delegate, "OK"));
    QMessageBox* box = waitForAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->informativeText(), QString());
    EXPECT_EQ(alertButtons(box), QStringList{"OK"});
    ASSERT_TRUE(clickAlertButton(box, "OK"));
    ASSERT_TRUE(processEventsUntil([&] { return !delegate.taps.empty(); }));
    // A lone button is the cancel button and has index 0.
    EXPECT_EQ(delegate.taps[0].second, 0);
}

TEST_F(QtAlertPresenterTest, TwoAlertsStackAndTheNewestIsOnTop) {
    RecordingDelegate delegate;
    presenter_.present(ui::AlertView("first", "", &delegate, "OK"));
    presenter_.present(ui::AlertView("second", "", &delegate, "OK"));
    ASSERT_TRUE(
        processEventsUntil([] { return qt::QtAlertPresenter::visibleAlerts().size() == 2; }));
    EXPECT_EQ(qt::QtAlertPresenter::visibleAlerts().back()->text(), "second");
    ASSERT_TRUE(clickAlertButton(qt::QtAlertPresenter::visibleAlerts().back(), "OK"));
    ASSERT_TRUE(processEventsUntil([&] { return delegate.taps.size() == 1; }));
    EXPECT_EQ(delegate.taps[0].first, "second");
    // Only the top box closed; "first" is still open and is left for TearDown.
    EXPECT_EQ(qt::QtAlertPresenter::visibleAlerts().size(), 1u);
}

TEST_F(QtAlertPresenterTest, DelegateGoneBeforeTheTapIsNotCalled) {
    auto delegate = std::make_unique<RecordingDelegate>();
    presenter_.present(ui::AlertView("校准失败", "网络异常请稍后再试", delegate.get(), "OK"));
    QMessageBox* box = waitForAlert();
    ASSERT_NE(box, nullptr);
    // The delegate goes while its box is still open, so the tap comes with nobody to tell. The box
    // must close all the same.
    delegate.reset();
    ASSERT_TRUE(clickAlertButton(box, "OK"));  // must not reach freed memory
    EXPECT_TRUE(processEventsUntil([] { return qt::QtAlertPresenter::visibleAlerts().empty(); }));
}

}  // namespace
}  // namespace zel::test
