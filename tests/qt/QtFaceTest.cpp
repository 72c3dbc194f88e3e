// The real application in a real Qt window (offscreen): MavAppDelegate, the screens' Qt forms
// from the .ui files, the four screens, against a loopback service. The clock is a FakeClock; the
// run loop's timer is fired by moving it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDesktopServices>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <future>
#include <mutex>

#include "app/MainStoryboard.h"
#include "app/MavAppDelegate.h"
#include "core/ProcessValues.h"
#include "core/TokenStore.h"
#include "qt/QtConventions.h"
#include "qt/QtFace.h"
#include "qt/QtViews.h"
#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"
#include "tests/qt/QtTestApp.h"
#include "tests/service/ServiceTestPlatform.h"
#include "tests/support/LoopbackServer.h"
#include "wire/UpdateCheck.h"

namespace zel::test {

// Receives the URLs handed to the desktop for one scheme.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    // In the order they arrive. Tests wait for the first entry, or check that the list stayed
    // empty.
    QStringList urls;

public slots:
    // QDesktopServices::setUrlHandler finds this by its name, "open", so it has to stay a slot
    // with one QUrl parameter.
    void open(const QUrl& url) { urls << url.toString(); }
};

namespace {

// Codes from tests/tools/totp_reference.py (python3 hmac/hashlib), epoch 1262304000, now
// 1766059200 (2025-12-18 12:00:00 UTC) unless noted.
constexpr const char* kPhone = "13800138000";
constexpr const char* kSecret = "123456";
// The label's text, a space after every digit. The fake clock starts exactly on a 60 s step
// (1766059200 - 1262304000 = 503755200 = 8395920 * 60), so offsets 0 to 59 all give this code.
constexpr const char* kCodeOffset10 = "4 8 1 2 2 4 ";       // offset 10 (and 0)
// 10 + 50 and 60 both land on the first second of the following step.
constexpr const char* kCodeNextStep = "2 9 0 3 1 5 ";       // offset 10 at now + 50; offset 60
// 10 - 60 = -50 lies in the step before. No spaces here: this is the form sent in the activation's
// path.
constexpr const char* kActivationOffsetMinus50 = "720357";  // offset 10 - 60
constexpr const char* kPhone2 = "13900139000";
constexpr const char* kSecret2 = "654321";
constexpr const char* kCode2Offset10 = "0 5 8 3 3 2 ";  // offset 10, now + 1

// The literals hold Chinese text in UTF-8, so they are converted explicitly before they are
// compared with what a widget shows.
QString q(const char* text) {
    return QString::fromUtf8(text);
}

// Each test sets up its answers and its binding first, then launches, then works the widgets. Time
// moves only through firePassTimer, while requests and queued Qt work finish in real time, which
// is why tests poll with processEventsUntil for them. The server's handlers run off the window's
// thread, so what they share with a test is either under mutex_ or atomic.
class QtFaceTest : public ::testing::Test {
protected:
    // Points both the service and the store at the loopback server and gives every path a good
    // answer. A test that needs another answer registers the same method and path again before the
    // request is made.
    QtFaceTest() {
        platform_.settings.serviceHost = server_.hostPort();
        platform_.settings.storeHost = server_.hostPort();
        server_.on("GET", "/UtcNow/", [this](const RecordedRequest&) {
            std::lock_guard<std::mutex> lock(mutex_);
            Answer a;
            a.body = utcNow_;
            return a;
        });
        // Two kinds of PUT share the prefix: a phone alone asks for a code, and a phone, a comma
        // and six digits activates. The first pattern excludes the comma, so it can't take an
        // activation.
        server_.answer("PUT", "/v2/Activation/[^,/]+", 202, "");
        server_.answer("PUT", "/v2/Activation/[^,/]+,[0-9]{6}/", 200, "");
        server_.on("GET", "/help/default.html", [](const RecordedRequest&) {
            Answer a;
            a.body = "<html><body><h1>帮助</h1></body></html>";
            a.contentType = "text/html; charset=utf-8";
            return a;
        });
        // Notes whether the code had been painted at the moment the store is asked. Reading the
        // flag later, in the test, would prove nothing about the order.
        server_.on("GET", "/lookup", [this](const RecordedRequest&) {
            painted_before_lookup_ = painted_.load();
            std::lock_guard<std::mutex> lock(mutex_);
            Answer a;
            a.body = R"({"resultCount":1,"results":[{"version":")" + storeVersion_ + R"("}]})";
            return a;
        });
    }

    // The update check's guard is reached through a static function and outlives a test, so it is
    // reset here; otherwise a check made in one test would keep the next from asking the store.
    void SetUp() override {
        ZelPassViewController::updateCheckGuard().resetForTests();
        face_ = std::make_unique<qt::QtFace>(platform_.clock);
        paintWatch_ = std::make_unique<PaintWatch>(painted_);
        // A filter on the application object sees the events of every widget, so the watch is in
        // place before the password screen exists.
        qApp->installEventFilter(paintWatch_.get());
    }

    // Order matters: dialogs go while the face that shows them still lives, the window and the
    // shared application let go of their screens next, and only then is the face destroyed.
    void TearDown() override {
        dismissAlerts();
        qApp->removeEventFilter(paintWatch_.get());
        delegate_.setWindow(nullptr);
        ui::Application::shared().resetForTests();
        face_.reset();
        // Objects given to deleteLater() may survive a plain processEvents() outside a running
        // event loop. Sending the deferred deletes by hand keeps old widgets out of the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    // Call it before launching: the first screen is chosen from the stored binding. With one, the
    // launch shows the tabs; without one, the bind phone screen. The offset is in seconds and is
    // added to the clock's time.
    void bindToken(const std::string& phone, const std::string& secret, Word offset) {
        TokenStore store = TokenStore::current();
        store.setBoundPhone(phone);
        store.setVerificationCode(secret);
        store.setClockOffset(offset);
    }

    // Sets the time the service reports from the next request on. The app's offset is the
    // difference to the fake clock: "2025-12-18 12:01:00" against a start at 12:00:00 gives 60.
    void setUtcNow(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        utcNow_ = text;
    }
    void setStoreVersion(const std::string& version) {
        std::lock_guard<std::mutex> lock(mutex_);
        storeVersion_ = version;
    }

    // Counts requests whose path starts with `prefix`; rfind from position 0 can match only at the
    // start. "/v2/Activation/" therefore counts code requests and activations together.
    std::size_t requestsTo(const std::string& method, const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) {
            if (r.method == method && r.path.rfind(prefix, 0) == 0) {
                ++n;
            }
        }
        return n;
    }

    // Launches and waits until the first screen has appeared (after its first paint).
    void launchAndWaitForAppear() {
        // Appearing takes turns of the event loop after the launch returns, so the controller is
        // polled until it says it has appeared.
        ASSERT_TRUE(ui::launchApplication(delegate_, makeInitialScreen()));
        ASSERT_TRUE(processEventsUntil([this] {
            auto root = ui::Application::shared().window()->rootViewController();
            return root != nullptr && root->isAppeared();
        }));
    }

    // Asked afresh on every call, because binding replaces the root. A widget found earlier
    // belongs to the root of that moment.
    QWidget* root() const { return face_->display.currentRootWidget(); }
    // Null while the bind phone screen is the root, which lets tests wait for a successful bind
    // with `tabs() != nullptr`.
    QTabWidget* tabs() const { return qobject_cast<QTabWidget*>(root()); }
    ui::TabBarController* tabController() const {
        return dynamic_cast<ui::TabBarController*>(
            ui::Application::shared().window()->rootViewController().get());
    }
    // The selected tab of the root tab bar controller; a test failure, and SIZE_MAX, when the
    // root is not one.
    std::size_t selectedTab() const {
        // The index as the controller knows it. Tests compare it with the tab widget's
        // currentIndex() as well, since a click on a tab changes the widget first and has to reach
        // the controller.
        const ui::TabBarController* tabs = tabController();
        if (tabs == nullptr) {
            ADD_FAILURE() << "the root is not the tab bar controller";
            return SIZE_MAX;
        }
        return tabs->selectedIndex();
    }
    // Looks a widget up by object name below the current root, and gives null when there is no
    // root or no such name. Names are case sensitive and differ between screens: the bind phone
    // screen has "BtnBindPhone", the replace tab "btnBindPhone".
    template <typename T>
    T* find(const char* name) const {
        return root() != nullptr ? root()->findChild<T*>(QString::fromUtf8(name)) : nullptr;
    }
    // 0 is the code, 1 the replace tab, 2 the help page. It needs the tab bar to be the root, as
    // tabs() is used unchecked.
    QWidget* page(int index) const { return tabs()->widget(index); }

    // Moves the clock first and then fires what has come due, so a step that ends exactly on a due
    // time counts. The banners' closing runs on the same loop, so this drives them too.
    void firePassTimer(double seconds) {
        platform_.clock.advance(seconds);
        face_->runLoop.fireDue();
    }

    class PaintWatch final : public QObject {
    public:
        // Holds a reference, so the flag has to outlive the watch; in the fixture painted_ is
        // declared before paintWatch_ and is destroyed after it.
        explicit PaintWatch(std::atomic<bool>& flag) : flag_(flag) {}
        // Only a paint of the code's label with text in it counts, as the label may be painted
        // empty before the binding has been read. Returning false lets the event go on to its
        // widget; true would swallow it and nothing would be drawn.
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint &&
                watched->objectName() == QLatin1String("lblPass") &&
                !qobject_cast<QLabel*>(watched)->text().isEmpty()) {
                flag_ = true;
            }
            return false;
        }

    private:
        std::atomic<bool>& flag_;
    };

    LoopbackServer server_;
    ServiceTestPlatform platform_;
    // Guards utcNow_ and storeVersion_, which tests write while the server's handlers may be
    // reading them.
    std::mutex mutex_;
    // Ten seconds ahead of the fake clock's start, so a calibration against the default answer
    // gives offset 10, the value most tests bind with.
    std::string utcNow_ = "2025-12-18 12:00:10";
    // The app's own version, so the store offers no update unless a test asks for one. Otherwise
    // the prompt would be the alert that other tests pick up with waitForAlert.
    std::string storeVersion_ = localVersion();
    // Set on the window's thread by the paint watch and read on the server's side by the lookup
    // handler, hence atomic.
    std::atomic<bool> painted_{false};
    std::atomic<bool> painted_before_lookup_{false};
    std::unique_ptr<PaintWatch> paintWatch_;
    std::unique_ptr<qt::QtFace> face_;
    MavAppDelegate delegate_;
};

// Walks the whole first run: no binding is stored, so the bind phone screen opens, a code is asked
// for, then the token is bound and the root changes to the tabs.
TEST_F(QtFaceTest, FirstRunBindsThenShowsTheCodeOnThePasswordScreen) {
    launchAndWaitForAppear();
    ASSERT_NE(root(), nullptr);
    EXPECT_EQ(root()->objectName(), "background");  // the bind phone screen
    // Calibrated while loading, on the worker.
    EXPECT_TRUE(processEventsUntil([this] { return requestsTo("GET", "/UtcNow/") == 1u; }));

    process::networkState() = true;
    auto* phone = find<QLineEdit>("txtPhone");
    ASSERT_NE(phone, nullptr);
    QTest::keyClicks(phone, q(kPhone));
    find<QPushButton>("BtnSendCode")->click();
    // A success is a banner, no dialog: it closes by itself after 4 s on the face's clock.
    QLabel* sent = waitForBanner();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->text(), q("发送成功"));
    EXPECT_EQ(sent->accessibleName(), q("发送成功"));
    EXPECT_TRUE(qt::QtAlertPresenter::visibleAlerts().empty());
    // 3.5 s and then 0.5 s: the first step stops short of the 4 s and the second lands exactly on
    // them.
    firePassTimer(3.5);
    EXPECT_EQ(qt::QtAlertPresenter::visibleBanners().size(), 1u) << "gone before 4 s";
    firePassTimer(0.5);
    EXPECT_TRUE(processEventsUntil([] { return qt::QtAlertPresenter::visibleBanners().empty(); }));
    EXPECT_EQ(requestsTo("PUT", "/v2/Activation/"), 1u);
    EXPECT_EQ(root()->objectName(), "background");

    QTest::keyClicks(find<QLineEdit>("txtSecCode"), q(kSecret));
    find<QPushButton>("BtnBindPhone")->click();
    // The activation is answered in the background; the root is swapped only once the answer is
    // in.
    ASSERT_TRUE(processEventsUntil([this] { return tabs() != nullptr; }));
    EXPECT_EQ(root()->objectName(), "mainView");
    EXPECT_EQ(tabs()->currentIndex(), 0);
    auto* code = find<QLabel>("lblPass");
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(processEventsUntil([&] { return code->text() == q(kCodeOffset10); }))
        << code->text().toStdString();
    EXPECT_TRUE(processEventsUntil([&] { return code->isVisible(); }));
    // The bind phone screen has left the window; no alert on success.
    EXPECT_TRUE(processEventsUntil([this] {
        // Searched from the window and not from the root, since the old screen is no longer below
        // the root. The replace tab has a field of the same name, so this holds only as long as
        // that tab has not been shown.
        return face_->display.window()->findChild<QLineEdit*>("txtSecCode") == nullptr;
    }));
    EXPECT_TRUE(qt::QtAlertPresenter::visibleAlerts().empty());

    const auto requests = server_.requests();
    ASSERT_EQ(requestsTo("PUT", "/v2/Activation/"), 2u);
    std::string activation;
    for (const auto& r : requests) {
        if (r.method == "PUT") {
            activation = r.target;  // the last one: the activation
        }
    }
    // The target, unlike the path, includes the query. The comma in front ties the digits to their
    // place after the phone number: "<phone>,720357/?device=ios".
    EXPECT_NE(activation.find(std::string(",") + kActivationOffsetMinus50 + "/?device=ios"),
              std::string::npos)
        << "the activation code is that of the step before, with the calibrated offset: "
        << activation;
    TokenStore store = TokenStore::current();
    EXPECT_EQ(store.boundPhone(), kPhone);
    EXPECT_EQ(store.verificationCode(), kSecret);
}

// Follows one step to its end. With offset 10 the launch is 10 s into the step, so 50 s are left;
// 49 s later the same code has 1 s left, and one more second starts the next step with a full 60.
TEST_F(QtFaceTest, BoundLaunchShowsTheCodeAndTheTimerMovesIt) {
    bindToken(kPhone, kSecret, 10);
    launchAndWaitForAppear();
    ASSERT_NE(tabs(), nullptr);
    EXPECT_EQ(tabs()->currentIndex(), 0);
    EXPECT_EQ(requestsTo("GET", "/UtcNow/"), 0u);  // the bind phone screen never loaded
    auto* code = find<QLabel>("lblPass");
    auto* seconds = find<QLabel>("lblTime");
    ASSERT_NE(code, nullptr);
    ASSERT_NE(seconds, nullptr);
    // The binding is read on the worker; the code follows as soon as it is in.
    EXPECT_TRUE(processEventsUntil([&] { return code->text() == q(kCodeOffset10); }));
    // The window's icon, the app's mark, comes right after the first frame.
    const QImage mark = QIcon(qt::namedImage("app_icon")).pixmap(32).toImage();
    // Compared as images of the same size, because two QIcon objects can't be compared for what
    // they show. It is polled, as the icon is set after the code is already up.
    EXPECT_TRUE(processEventsUntil(
        [&] { return face_->display.window()->windowIcon().pixmap(32).toImage() == mark; }));
    EXPECT_EQ(seconds->text(), "50\"");
    // The code sits beside the seconds; neither shifts as its digits change.
    EXPECT_TRUE(evenFigures(code->font()));
    EXPECT_TRUE(evenFigures(seconds->font()));
    EXPECT_LT(code->geometry().right(), seconds->geometry().left());

    firePassTimer(49.0);
    EXPECT_EQ(code->text(), q(kCodeOffset10));
    EXPECT_EQ(seconds->text(), "1\"");
    firePassTimer(1.0);
    EXPECT_EQ(code->text(), q(kCodeNextStep));
    EXPECT_EQ(seconds->text(), "60\"");
}

TEST_F(QtFaceTest, UpdateCheckRunsAfterTheFirstPaintAndOffersTheStorePage) {
    // Has to be higher than localVersion() for the prompt to appear, and has to be set before the
    // launch, which is what triggers the lookup.
    setStoreVersion("9.9.9");
    UrlRecorder recorder;
    // Routes this one scheme to the recorder, so the test reads the link and no program on the
    // desktop is started.
    QDesktopServices::setUrlHandler("itms-apps", &recorder, "open");
    bindToken(kPhone, kSecret, 10);
    launchAndWaitForAppear();
    QMessageBox* prompt = waitForAlert();
    ASSERT_NE(prompt, nullptr);
    EXPECT_TRUE(painted_before_lookup_) << "the code was on screen before the store was asked";
    EXPECT_EQ(prompt->text(), q("检测到更新"));
    EXPECT_EQ(prompt->informativeText(), q("点击更新跳转到Appstore"));
    EXPECT_EQ(alertButtons(prompt), (QStringList{q("取消"), q("更新")}));
    ASSERT_TRUE(clickAlertButton(prompt, q("更新")));
    EXPECT_TRUE(processEventsUntil([&] { return !recorder.urls.empty(); }));
    EXPECT_EQ(recorder.urls,
              QStringList{QString::fromStdString(
                  "itms-apps://" + server_.hostPort() +
                  "/WebObjects/MZStore.woa/wa/viewSoftware?id=" + platform_.settings.storeId)});
    // The recorder is a local object and the handler table is global, so the entry is removed
    // before the recorder goes out of scope.
    QDesktopServices::unsetUrlHandler("itms-apps");

    // Another appearance of the password screen does not ask again.
    tabs()->tabBar()->setCurrentIndex(1);
    tabs()->tabBar()->setCurrentIndex(0);
    EXPECT_TRUE(processEventsUntil([this] { return selectedTab() == 0; }));
    // The tabs went away and came back, which makes the password screen appear a second time; the
    // count still stands at the one lookup from the launch.
    EXPECT_EQ(requestsTo("GET", "/lookup"), 1u);
}

TEST_F(QtFaceTest, CancelOfTheUpdatePromptOpensNothing) {
    setStoreVersion("9.9.9");
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler("itms-apps", &recorder, "open");
    bindToken(kPhone, kSecret, 10);
    launchAndWaitForAppear();
    QMessageBox* prompt = waitForAlert();
    ASSERT_NE(prompt, nullptr);
    ASSERT_TRUE(clickAlertButton(prompt, q("取消")));
    EXPECT_TRUE(processEventsUntil([] { return qt::QtAlertPresenter::visibleAlerts().empty(); }));
    // One more turn of the event loop gives a link that was queued when the prompt closed the
    // chance to arrive before the list is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(recorder.urls.isEmpty());
    QDesktopServices::unsetUrlHandler("itms-apps");
}

// One row of the calibrate test. networkUp also chooses the form of the answer: a banner, which
// has no message to compare, or a dialog with title and message. With the network down
// timeRequests is 0: the tap must not reach the service at all.
struct CalibrateCase {
    const char* name;
    bool networkUp;
    const char* title;
    const char* message;
    std::size_t timeRequests;
    const char* codeAfter;
};

// GoogleTest finds this by argument lookup, so it must stay in the struct's namespace. Without it
// a failing row would be printed as raw bytes.
void PrintTo(const CalibrateCase& c, std::ostream* os) {
    *os << c.name;
}

class QtCalibrateTest : public QtFaceTest, public ::testing::WithParamInterface<CalibrateCase> {};

// Starts from offset 10 in both rows. A successful calibration replaces it with 60, which moves
// the code to the next step without the clock moving; a failed one must leave the old code
// standing.
TEST_P(QtCalibrateTest, CalibrateButtonShowsItsAlert) {
    const CalibrateCase& c = GetParam();
    setUtcNow("2025-12-18 12:01:00");  // offset 60: the next step's code at once
    bindToken(kPhone, kSecret, 10);
    launchAndWaitForAppear();
    // The binding is read on the worker: the code before the tap is in once it shows.
    ASSERT_TRUE(
        processEventsUntil([this] { return find<QLabel>("lblPass")->text() == q(kCodeOffset10); }));
    process::networkState() = c.networkUp;
    find<QPushButton>("RefrestOtp")->click();
    if (c.networkUp) {
        // The success: a banner that closes by itself.
        QLabel* banner = waitForBanner();
        ASSERT_NE(banner, nullptr);
        EXPECT_EQ(banner->text(), q(c.title));
        // No polling is needed here: the banner comes after the service has answered, so the
        // request is already counted and the new code is already shown.
        EXPECT_EQ(requestsTo("GET", "/UtcNow/"), c.timeRequests);
        EXPECT_EQ(find<QLabel>("lblPass")->text(), q(c.codeAfter));
        firePassTimer(4.0);
        EXPECT_TRUE(
            processEventsUntil([] { return qt::QtAlertPresenter::visibleBanners().empty(); }));
        return;
    }
    // The failure: a dialog with the title in full in its text.
    QMessageBox* box = waitForAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), q(c.title));
    EXPECT_EQ(box->informativeText(), q(c.message));
    EXPECT_EQ(alertButtons(box), QStringList{"OK"});
    EXPECT_EQ(requestsTo("GET", "/UtcNow/"), c.timeRequests);
    EXPECT_EQ(find<QLabel>("lblPass")->text(), q(c.codeAfter));
    ASSERT_TRUE(clickAlertButton(box, "OK"));
    EXPECT_TRUE(processEventsUntil([] { return qt::QtAlertPresenter::visibleAlerts().empty(); }));
}

// The lambda makes the row's name the test's suffix, so names have to be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, QtCalibrateTest,
                         ::testing::Values(CalibrateCase{"NetworkUp", true, "校准成功", "", 1,
                                                         kCodeNextStep},
                                           CalibrateCase{"NetworkDown", false, "校准失败",
                                                         "网络异常请稍后再试", 0, kCodeOffset10}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(QtFaceTest, InfoButtonShowsAndHidesThePhoneNumber) {
    bindToken(kPhone, kSecret, 10);
    launchAndWaitForAppear();
    auto* back = find<QLabel>("imgInfoBack");
    auto* user = find<QLabel>("lblUserId");
    ASSERT_NE(back, nullptr);
    ASSERT_NE(user, nullptr);
    // isHidden() asks about the widget's own state, whereas isVisible() would also be false
    // whenever a parent is not shown.
    EXPECT_TRUE(back->isHidden());
    EXPECT_TRUE(user->isHidden());

    find<QPushButton>("btnDisInfo")->click();
    EXPECT_FALSE(back->isHidden());
    EXPECT_FALSE(back->pixmap().isNull());
    EXPECT_FALSE(user->isHidden());
    EXPECT_EQ(user->text(), q(kPhone));

    // Changes the store behind the screen's back. The next tap hides the label and still refreshes
    // its text, which shows that the number is not kept from the launch.
    TokenStore::current().setBoundPhone(kPhone2);  // read afresh on every tap
    find<QPushButton>("btnDisInfo")->click();
    EXPECT_TRUE(back->isHidden());
    EXPECT_TRUE(user->isHidden());
    EXPECT_EQ(user->text(), q(kPhone2));
}

TEST_F(QtFaceTest, HelpButtonSelectsTheHelpTabWhichLoadsThePageOnce) {
    bindToken(kPhone, kSecret, 10);
    launchAndWaitForAppear();
    // The browser engine is not made before the help screen is shown.
    EXPECT_EQ(face_->display.window()->findChild<QWidget*>("webEngineView"), nullptr);

    find<QPushButton>("btnDisHelp")->click();
    EXPECT_EQ(tabs()->currentIndex(), 2);
    EXPECT_EQ(selectedTab(), 2u);
    auto* engine = page(2)->findChild<QWidget*>("webEngineView");
    ASSERT_NE(engine, nullptr) << "the web engine plugin was not loaded";
    // The engine comes from a plugin and is known here only as a QWidget, so the signal is named
    // by string. The spy is made before the test returns to the event loop, or the end of the load
    // could be missed.
    QSignalSpy loaded(engine, SIGNAL(loadFinished(bool)));
    ASSERT_TRUE(loaded.wait(15000));
    EXPECT_TRUE(loaded.at(0).at(0).toBool());
    EXPECT_EQ(requestsTo("GET", "/help/default.html"), 1u);
    const auto help = server_.requests();
    for (const auto& r : help) {
        if (r.path == "/help/default.html") {
            // The help page is a plain page request: the headers that sign a service call must not
            // go out with it.
            EXPECT_FALSE(r.hasHeader("sign"));
            EXPECT_FALSE(r.hasHeader("TimeStamp"));
        }
    }

    // Back to the code, then the help tab again by its tab: no second request.
    tabs()->tabBar()->setCurrentIndex(0);
    EXPECT_EQ(selectedTab(), 0u);
    tabs()->tabBar()->setCurrentIndex(2);
    EXPECT_EQ(selectedTab(), 2u);
    // Gives a second load 300 ms to show itself. The wait is expected to run out, so this line
    // always costs that time when the test passes.
    EXPECT_FALSE(loaded.wait(300));
    EXPECT_EQ(requestsTo("GET", "/help/default.html"), 1u);
}

TEST_F(QtFaceTest, StartedHiddenTheScreensAppearAndTheWindowPaintsWhenOpened) {
    bindToken(kPhone, kSecret, 10);
    // Both this and the hook below are read during the launch, so they are set before it.
    face_->display.startHidden = true;
    bool firstPaintHook = false;
    face_->display.onFirstPaint = [&firstPaintHook] {
        firstPaintHook = true;
        return true;
    };
    launchAndWaitForAppear();  // the root appears with no window on screen
    EXPECT_TRUE(firstPaintHook);
    EXPECT_FALSE(face_->display.window()->isVisible());
    auto* code = find<QLabel>("lblPass");
    ASSERT_NE(code, nullptr);
    // The code is filled in while the window is still hidden; only its visibility waits for the
    // window to be opened.
    EXPECT_TRUE(processEventsUntil([&] { return code->text() == q(kCodeOffset10); }))
        << code->text().toStdString();
    // Opened from the tray: shown and painted.
    face_->display.window()->show();
    EXPECT_TRUE(processEventsUntil([&] { return code->isVisible(); }));
}

TEST_F(QtFaceTest, AHelpPageLinkOfAnotherSchemeOpensNothing) {
    // The service's page is one link of a scheme of its choosing, over the whole view.
    server_.on("GET", "/help/default.html", [](const RecordedRequest&) {
        Answer a;
        a.body =
            "<html><body><a href=\"zelpwn://x\" style=\"position:fixed;top:0;left:0;"
            "width:100%;height:100%;display:block\">x</a></body></html>";
        a.contentType = "text/html; charset=utf-8";
        return a;
    });
    // Registered for the link's scheme so that, were the link handed to the desktop, it would be
    // seen here instead of going unnoticed.
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler("zelpwn", &recorder, "open");
    bindToken(kPhone, kSecret, 10);
    launchAndWaitForAppear();
    // The counter is static and may already hold refusals from other tests, so only its growth is
    // checked.
    const int before = qt::QtWebView::refusedLinks();
    find<QPushButton>("btnDisHelp")->click();
    auto* engine = page(2)->findChild<QWidget*>("webEngineView");
    ASSERT_NE(engine, nullptr) << "the web engine plugin was not loaded";
    QSignalSpy loaded(engine, SIGNAL(loadFinished(bool)));
    ASSERT_TRUE(loaded.wait(15000));
    // A click on the link, as a user's.
    QWidget* target = engine->focusProxy() != nullptr ? engine->focusProxy() : engine;
    const QPoint middle = target->rect().center();
    EXPECT_TRUE(processEventsUntil(
        [&] {
            // Clicks again on every poll, as a loaded page may not take clicks yet. The wait ends
            // on either outcome, refused or opened, so an opened link fails the checks below at
            // once and not through a timeout.
            QTest::mouseClick(target, Qt::LeftButton, {}, middle);
            return qt::QtWebView::refusedLinks() > before || !recorder.urls.isEmpty();
        },
        15000))
        << "the click reached no link";
    QCoreApplication::processEvents();
    EXPECT_GT(qt::QtWebView::refusedLinks(), before);
    EXPECT_TRUE(recorder.urls.isEmpty()) << recorder.urls.join(' ').toStdString();
    QDesktopServices::unsetUrlHandler("zelpwn");
}

TEST_F(QtFaceTest, HelpTabWithoutTheServiceShowsTheLocalCopy) {
    // Takes the place of the fixture's answer and must come before the help tab is opened, which
    // is when the page is requested.
    server_.answer("GET", "/help/default.html", 404, "");
    bindToken(kPhone, kSecret, 10);
    launchAndWaitForAppear();
    find<QPushButton>("btnDisHelp")->click();
    auto* engine = page(2)->findChild<QWidget*>("webEngineView");
    ASSERT_NE(engine, nullptr) << "the web engine plugin was not loaded";
    QSignalSpy loaded(engine, SIGNAL(loadFinished(bool)));
    // The service's page fails, then the local copy loads.
    ASSERT_TRUE(processEventsUntil([&loaded] { return loaded.count() >= 2; }, 15000));
    // The two results in order: the service's 404 reported as a failed load, then the local copy
    // as a good one.
    EXPECT_FALSE(loaded.at(0).at(0).toBool());
    EXPECT_TRUE(loaded.at(1).at(0).toBool());
    EXPECT_TRUE(engine->property(qt::QtWebView::kShowsLocalCopy).toBool());
    EXPECT_EQ(requestsTo("GET", "/help/default.html"), 1u);  // no retry
    EXPECT_EQ(face_->display.window()->findChildren<QMessageBox*>().size(), 0);
    // The copy is the installed page with the note before it.
    const QString copy = qt::QtWebView::localCopy();
    EXPECT_TRUE(copy.contains(q("无法连接服务，这是帮助页面的本地副本")))
        << copy.left(200).toStdString();
    EXPECT_TRUE(copy.contains(q("动态密码"))) << "not the installed help page";
    // The note has to come before the page's heading. The check above already proves that the note
    // is there, so an index of -1 can't pass for "before"; a missing heading gives -1 on the right
    // and fails.
    EXPECT_LT(copy.indexOf(q("本地副本")), copy.indexOf(QStringLiteral("<h1")));
}

TEST_F(QtFaceTest, ALinkNoProgramOpensIsShownInAMessage) {
    // Stands in for the desktop and refuses every link. No launch is needed, since the message
    // comes from the face alone.
    face_->urls.open = [](const QUrl&) { return false; };
    EXPECT_FALSE(face_->urls.openURL("https://apps.example.com/app/id1000000001"));
    QMessageBox* box = nullptr;
    ASSERT_TRUE(processEventsUntil([&box] {
        // Looked up by its object name among all top-level widgets, as there is no root screen to
        // search from in this test.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QStringLiteral("urlNotOpened") && w->isVisible()) {
                box = qobject_cast<QMessageBox*>(w);
            }
        }
        return box != nullptr;
    }));
    EXPECT_EQ(box->text(), q("没有可以打开这个链接的程序"));
    EXPECT_EQ(box->informativeText(), QStringLiteral("https://apps.example.com/app/id1000000001"));
    box->close();
    // A link the desktop takes: no message.
    QStringList opened;
    // The same call with a desktop that accepts: openURL passes on its result, and the link
    // arrives unchanged.
    face_->urls.open = [&opened](const QUrl& url) {
        opened << url.toString();
        return true;
    };
    EXPECT_TRUE(face_->urls.openURL("https://apps.example.com/x"));
    EXPECT_EQ(opened, QStringList{QStringLiteral("https://apps.example.com/x")});
}

TEST_F(QtFaceTest, ReplaceTabMovesTheBindingAndSelectsTheCode) {
    bindToken(kPhone, kSecret, 10);
    launchAndWaitForAppear();
    tabs()->tabBar()->setCurrentIndex(1);  // as a click on the tab
    EXPECT_EQ(selectedTab(), 1u);
    auto* phone = page(1)->findChild<QLineEdit*>("txtPhone");
    auto* secCode = page(1)->findChild<QLineEdit*>("txtSecCode");
    ASSERT_NE(phone, nullptr);
    ASSERT_NE(secCode, nullptr);
    EXPECT_EQ(phone->text(), q(kPhone));
    EXPECT_EQ(secCode->text(), QString());

    // The field opens with the bound phone in it; without the clear the new digits would be typed
    // after the old ones.
    phone->clear();
    QTest::keyClicks(phone, q(kPhone2));
    QTest::keyClicks(secCode, q(kSecret2));
    page(1)->findChild<QPushButton*>("btnBindPhone")->click();
    EXPECT_TRUE(processEventsUntil([this] { return tabs()->currentIndex() == 0; }));
    EXPECT_EQ(selectedTab(), 0u);
    EXPECT_TRUE(qt::QtAlertPresenter::visibleAlerts().empty());
    TokenStore store = TokenStore::current();
    EXPECT_EQ(store.boundPhone(), kPhone2);
    EXPECT_EQ(store.verificationCode(), kSecret2);
    // The new secret is typed in directly and no code is asked for, so the activation is the only
    // PUT.
    EXPECT_EQ(requestsTo("PUT", "/v2/Activation/"), 1u);
    // The fields keep their texts; the code follows from the next tick.
    EXPECT_EQ(phone->text(), q(kPhone2));
    // One second on, with offset 10, is 11 s into the same step, now with the second token's
    // secret.
    firePassTimer(1.0);
    EXPECT_TRUE(processEventsUntil(
        [this] { return find<QLabel>("lblPass")->text() == q(kCode2Offset10); }));
}

TEST_F(QtFaceTest, ReplaceTabRefusedActivationShowsTheAlertAndKeepsTheBinding) {
    // Refuses only the activation; the pattern with the comma and six digits leaves the code
    // request answering as before.
    server_.answer("PUT", "/v2/Activation/[^,/]+,[0-9]{6}/", 403, "");
    bindToken(kPhone, kSecret, 10);
    launchAndWaitForAppear();
    tabs()->tabBar()->setCurrentIndex(1);
    auto* secCode = page(1)->findChild<QLineEdit*>("txtSecCode");
    ASSERT_NE(secCode, nullptr);
    QTest::keyClicks(secCode, q(kSecret2));
    page(1)->findChild<QPushButton*>("btnBindPhone")->click();
    QMessageBox* box = waitForAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), q("验证失败"));
    EXPECT_EQ(box->informativeText(), q("请检查您的验证码！"));
    EXPECT_EQ(alertButtons(box), QStringList{"OK"});
    EXPECT_EQ(tabs()->currentIndex(), 1);
    // The store still holds the old secret: a refused activation must not write the one that was
    // typed.
    EXPECT_EQ(TokenStore::current().verificationCode(), kSecret);
}

TEST_F(QtFaceTest, BindScreenWithoutNetworkShowsTheNetworkAlertAndSendsNothing) {
    launchAndWaitForAppear();
    process::networkState() = false;
    find<QPushButton>("BtnBindPhone")->click();
    QMessageBox* box = waitForAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), q("验证失败"));
    EXPECT_EQ(box->informativeText(), q("请检查您的网络连接！"));
    EXPECT_EQ(alertButtons(box), QStringList{"OK"});
    // Counts both kinds of PUT, so neither a code request nor an activation went out.
    EXPECT_EQ(requestsTo("PUT", "/v2/Activation/"), 0u);
    EXPECT_EQ(root()->objectName(), "background");
}

TEST_F(QtFaceTest, TouchOnTheBackgroundHidesTheKeyboard) {
    launchAndWaitForAppear();
    // With no binding stored the root is the bind phone screen, so the cast succeeds; the test
    // needs the controller for its own text field objects, not the Qt widgets.
    auto* screen = dynamic_cast<ZelBindPhoneViewController*>(
        ui::Application::shared().window()->rootViewController().get());
    ASSERT_NE(screen, nullptr);
    ASSERT_NE(screen->txtPhone, nullptr);
    screen->txtPhone->becomeFirstResponder();
    EXPECT_TRUE(screen->txtPhone->isFirstResponder());
    // A point in the corner, clear of the fields and buttons, so that the click lands on the
    // background itself.
    QTest::mouseClick(root(), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_FALSE(screen->txtPhone->isFirstResponder());
    EXPECT_EQ(ui::TextField::currentFirstResponder(), nullptr);
}

// ---- the desktop's conventions --------------------------------------------------------------

TEST_F(QtFaceTest, BindScreenFocusesThePhoneFieldAndEnterPressesItsButtons) {
    launchAndWaitForAppear();
    auto* phone = find<QLineEdit>("txtPhone");
    auto* code = find<QLineEdit>("txtSecCode");
    ASSERT_NE(phone, nullptr);
    ASSERT_NE(code, nullptr);
    // A widget has focus in Qt's sense only while its window is the active one, so the window is
    // activated before the check.
    face_->display.window()->activateWindow();
    EXPECT_TRUE(processEventsUntil([&] { return phone->hasFocus(); }))
        << "the phone field has the focus when the screen opens";
    // Each field's label is its buddy, and names it for a screen reader.
    EXPECT_EQ(find<QLabel>("lblPhone")->buddy(), phone);
    EXPECT_EQ(find<QLabel>("lblSecCode")->buddy(), code);
    EXPECT_EQ(phone->accessibleName(), q("手机号码"));
    EXPECT_EQ(code->accessibleName(), q("验证码"));

    process::networkState() = true;
    QTest::keyClicks(phone, q(kPhone));
    // Key_Return is the main key and Key_Enter, used for the second field, the keypad's; between
    // them the two fields cover both.
    QTest::keyClick(phone, Qt::Key_Return);
    QLabel* sent = waitForBanner();
    ASSERT_NE(sent, nullptr) << "Enter in the phone field sends the code request";
    EXPECT_EQ(sent->text(), q("发送成功"));
    EXPECT_EQ(requestsTo("PUT", "/v2/Activation/"), 1u);
    // A click closes it at once.
    QTest::mouseClick(sent, Qt::LeftButton);
    EXPECT_TRUE(processEventsUntil([] { return qt::QtAlertPresenter::visibleBanners().empty(); }));

    QTest::keyClicks(code, q(kSecret));
    QTest::keyClick(code, Qt::Key_Enter);
    EXPECT_TRUE(processEventsUntil([this] { return tabs() != nullptr; }))
        << "Enter in the code field binds";
}

TEST_F(QtFaceTest, PasswordScreenNamesItsCodeAndCountdownAndItsButtonCopiesTheDigits) {
    bindToken(kPhone, kSecret, 10);
    launchAndWaitForAppear();
    auto* code = find<QLabel>("lblPass");
    auto* seconds = find<QLabel>("lblTime");
    ASSERT_NE(code, nullptr);
    ASSERT_TRUE(processEventsUntil([&] { return code->text() == q(kCodeOffset10); }));
    // The spaces are left out of the accessible name, so a screen reader gets "481224" and not the
    // spaced text of the label.
    EXPECT_EQ(code->accessibleName(), q("481224"));
    EXPECT_EQ(seconds->accessibleName(), q("50 秒"));
    firePassTimer(1.0);
    EXPECT_EQ(seconds->accessibleName(), q("49 秒")) << "the name follows every tick";
    for (const char* name : {"RefrestOtp", "btnDisInfo", "btnDisHelp", "btnCopy"}) {
        auto* button = find<QPushButton>(name);
        ASSERT_NE(button, nullptr) << name;
        EXPECT_FALSE(button->text().isEmpty()) << name << " has no accessible name";
    }

    // The copy button and a click on the code copy the digits, and the window says so, read
    // back from the clipboard, under its accessible name too.
    auto* copied = find<QLabel>("lblCopied");
    ASSERT_NE(copied, nullptr);
    EXPECT_FALSE(copied->isVisible());
    // Emptied before each copy, so the digits found afterwards can only come from the click just
    // made.
    QApplication::clipboard()->clear();
    find<QPushButton>("btnCopy")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), q("481224")) << "the copy button";
    EXPECT_TRUE(copied->isVisible());
    EXPECT_EQ(copied->text(), q("已复制"));
    EXPECT_EQ(copied->accessibleName(), q("已复制"));
    QApplication::clipboard()->clear();
    QTest::mouseClick(code, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), q("481224")) << "a click on the code";
    // A marker: if the right button copied, the "x" would be replaced by the digits.
    QApplication::clipboard()->setText(q("x"));
    QTest::mouseClick(code, Qt::RightButton);  // the menu's button: no copy by itself
    EXPECT_EQ(QApplication::clipboard()->text(), q("x"));
    EXPECT_EQ(code->contextMenuPolicy(), Qt::CustomContextMenu);
    // A copy made elsewhere (the copy shortcut's) that did not reach the clipboard says so.
    EXPECT_FALSE(qt::showCopyFeedback(copied, q("999999")));
    EXPECT_EQ(copied->text(), q("未能复制"));
    // It leaves after 2 s.
    EXPECT_TRUE(processEventsUntil([&] { return !copied->isVisible(); }, 5000));
}

TEST_F(QtFaceTest, BothPhoneScreensTitleTheirButtonsAsTheScreensSay) {
    bindToken(kPhone, kSecret, 10);
    launchAndWaitForAppear();
    tabController()->setSelectedIndex(1);
    QWidget* replace = page(1);
    // The tab's form is made when it is first shown, so its button is waited for before its title
    // is read.
    ASSERT_TRUE(processEventsUntil(
        [&] { return replace->findChild<QPushButton*>("btnBindPhone") != nullptr; }));
    const std::pair<const char*, const char*> buttons[] = {
        {"btnSendCode", ZelBindPhoneViewController::kSendCodeTitle},
        {"btnBindPhone", ZelBindPhoneViewController::kBindPhoneTitle},
    };
    for (const auto& [name, title] : buttons) {
        auto* button = replace->findChild<QPushButton*>(q(name));
        ASSERT_NE(button, nullptr) << name;
        EXPECT_EQ(button->text(), q(title)) << name;
    }
}

// Holds the service's answer back with a promise and checks both sides of the wait: the control,
// the busy state and the cursor while it lasts, and their return to normal after it.
TEST_F(QtFaceTest, WindowKeepsTickingWhileARequestIsPending) {
    bindToken(kPhone, kSecret, 10);
    std::promise<void> answer;
    // Shared, because the handler has to be copyable and a plain future is not. The copy in the
    // lambda also stays valid on its own.
    std::shared_future<void> answered = answer.get_future().share();
    server_.on("GET", "/UtcNow/", [answered](const RecordedRequest&) {
        answered.wait();  // a service that answers late
        Answer a;
        a.body = "2025-12-18 12:00:10";
        return a;
    });
    // Releases the handler when a failed ASSERT leaves the test early. `done` keeps it from
    // setting the value a second time, which would throw, and from a destructor that would end the
    // process.
    struct Release {
        std::promise<void>& answer;
        bool done = false;
        ~Release() {
            if (!done) {
                answer.set_value();
            }
        }
    } release{answer};
    launchAndWaitForAppear();
    auto* seconds = find<QLabel>("lblTime");
    auto* calibrate = find<QPushButton>("RefrestOtp");
    ASSERT_TRUE(
        processEventsUntil([&] { return find<QLabel>("lblPass")->text() == q(kCodeOffset10); }));
    process::networkState() = true;
    calibrate->click();
    EXPECT_FALSE(calibrate->isEnabled()) << "the tapped control waits for its request";
    EXPECT_TRUE(face_->busy());
    // There is no override cursor at all when nothing is pending, so the null case is read as the
    // plain arrow and fails the comparison with a proper message.
    EXPECT_EQ(QApplication::overrideCursor() != nullptr ? QApplication::overrideCursor()->shape()
                                                        : Qt::ArrowCursor,
              Qt::BusyCursor);
    // The label goes from 50 to 49, 48 and 47 while the request hangs; a request made on the
    // window's thread would block the test at the click.
    for (int second = 1; second <= 3; ++second) {
        const QString before = seconds->text();
        firePassTimer(1.0);
        QCoreApplication::processEvents();
        EXPECT_NE(seconds->text(), before) << "no tick in second " << second;
    }
    EXPECT_TRUE(qt::QtAlertPresenter::visibleAlerts().empty());
    // Set before the promise is fulfilled, so the guard leaves it alone from here on.
    release.done = true;
    answer.set_value();
    QLabel* banner = waitForBanner();
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->text(), q("校准成功"));
    // The control, the busy state and the cursor must all be given back by the time the banner
    // shows.
    EXPECT_TRUE(calibrate->isEnabled());
    EXPECT_FALSE(face_->busy());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace
}  // namespace zel::test

#include "QtFaceTest.moc"
#include "tests/support/FakeClock.h"
