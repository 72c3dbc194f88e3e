// Copying a code with the run loop on a fake clock: the clipboard is cleared after the set
// time, left alone when it holds something else, and kept with a clear time of 0.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include "platform/Clock.h"
#include "qt/QtClipboard.h"
#include "qt/QtRunLoop.h"
#include "tests/qt/QtTestApp.h"
#include "tests/support/FakeClock.h"

namespace zel::test {
namespace {

class QtClipboardTest : public ::testing::Test {
protected:
    void SetUp() override { clipboard()->clear(); }
    static QClipboard* clipboard() { return QGuiApplication::clipboard(); }
    // Moves the clock (wall and monotonic) to `seconds` after the start and fires what is due.
    void at(double seconds) {
        clock_.advance(seconds - elapsed_);
        elapsed_ = seconds;
        loop_.fireDue();
    }

    static constexpr double kStart = 1766059200.0;
    FakeClock clock_{kStart};
    double elapsed_ = 0.0;
    qt::QtRunLoop loop_{clock_};
};

TEST_F(QtClipboardTest, ClearedAfterTheSetTime) {
    qt::ClipboardCopier copier(loop_, 30);
    copier.copy("705145");
    EXPECT_EQ(clipboard()->text(), QStringLiteral("705145"));
    EXPECT_TRUE(copier.clearPending());
    at(29.9);
    EXPECT_EQ(clipboard()->text(), QStringLiteral("705145"));
    at(30.0);
    EXPECT_EQ(clipboard()->text(), QString());
    EXPECT_FALSE(copier.clearPending());
}

TEST_F(QtClipboardTest, SomethingElseCopiedMeanwhileIsLeftAlone) {
    qt::ClipboardCopier copier(loop_, 30);
    copier.copy("705145");
    at(10.0);
    clipboard()->setText(QStringLiteral("a note of the user's"));
    at(31.0);
    EXPECT_EQ(clipboard()->text(), QStringLiteral("a note of the user's"));
}

TEST_F(QtClipboardTest, ZeroKeepsTheCode) {
    qt::ClipboardCopier copier(loop_, 0);
    copier.copy("705145");
    EXPECT_FALSE(copier.clearPending());
    at(86400.0);
    EXPECT_EQ(clipboard()->text(), QStringLiteral("705145"));
}

TEST_F(QtClipboardTest, ALaterCopyGetsItsOwnFullTime) {
    qt::ClipboardCopier copier(loop_, 30);
    copier.copy("705145");
    at(20.0);
    copier.copy("616758");
    at(30.0);  // the first copy's time: the second code stays
    EXPECT_EQ(clipboard()->text(), QStringLiteral("616758"));
    at(50.0);
    EXPECT_EQ(clipboard()->text(), QString());
}

}  // namespace
}  // namespace zel::test
