// A first run of the real application in a Qt window against the real zelserver on loopback:
// calibrate, ask for a code (read from the service's outbox, as the phone's SMS), bind, land on
// the password screen; the service then accepts the code shown as a login code.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/MainStoryboard.h"
#include "app/MavAppDelegate.h"
#include "core/ProcessValues.h"
#include "core/TokenStore.h"
#include "qt/QtFace.h"
#include "screens/ZelPassViewController.h"
#include "tests/qt/QtTestApp.h"
#include "tests/service/ServiceTestPlatform.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace zel::test {
namespace {

// zelserver on 127.0.0.1 and a free port, with its SQLite database and outbox in a temporary
// folder; stopped with SIGTERM at the end.
// The login servers' key the test verifies with.
constexpr const char* kVerifyKey = "qt-test-verify-key-0123456789";

class ZelserverProcess {
public:
    ZelserverProcess() {
        dir_.write("verify_keys", std::string(kVerifyKey) + "\n");
        ::chmod((dir_ / "verify_keys").c_str(), 0600);
        dir_.write("settings.ini", "listen = 127.0.0.1:0\ndata_dir = " + dir_.path().string() +
                                       "\nverify_keys_file = " + (dir_ / "verify_keys").string() +
                                       "\nhelp_page = " ZEL_SOURCE_DIR
                                       "/resources/help/default.html\n");
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> env = {"ZELTOKEN_HOME=" + dir_.path().string()};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("ZELTOKEN_", 0) != 0) {
                env.emplace_back(*e);
            }
        }
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string path = ZEL_ZELSERVER_PATH;
        std::string serve = "serve";
        char* argv[] = {path.data(), serve.data(), nullptr};
        const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        // The one ready line, within a bound.
        std::string line;
        pollfd fd{out[0], POLLIN, 0};
        while (::poll(&fd, 1, 10000) == 1) {
            char c = 0;
            if (::read(out[0], &c, 1) != 1 || c == '\n') {
                break;
            }
            line += c;
        }
        ::close(out[0]);
        std::smatch m;
        if (std::regex_match(line, m, std::regex(R"(zelserver listening on 127\.0\.0\.1:(\d+))"))) {
            port_ = std::stoi(m[1]);
        }
    }
    ~ZelserverProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ZelserverProcess(const ZelserverProcess&) = delete;
    ZelserverProcess& operator=(const ZelserverProcess&) = delete;

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    // The code of the newest message in the outbox to `phone`; empty when there is none.
    std::string lastCodeSentTo(const std::string& phone) const {
        std::ifstream in(dir_ / "outbox.jsonl");
        std::string line;
        std::string code;
        while (std::getline(in, line)) {
            const auto message = nlohmann::json::parse(line, nullptr, false);
            if (message.is_object() && message.value("phone", "") == phone) {
                code = message.value("code", "");
            }
        }
        return code;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST(QtZelserverTest, FirstRunBindsAgainstTheServiceWhichAcceptsTheCodeShown) {
    ZelserverProcess server;
    ASSERT_GT(server.port(), 0) << "zelserver did not start";
    // The real time: the service checks the signatures' timestamps against its own clock.
    ServiceTestPlatform platform(SystemClock().now());
    platform.settings.serviceHost = server.hostPort();
    platform.settings.storeHost = server.hostPort();
    ZelPassViewController::updateCheckGuard().resetForTests();
    auto face = std::make_unique<qt::QtFace>(platform.clock);
    MavAppDelegate delegate;
    ASSERT_TRUE(ui::launchApplication(delegate, makeInitialScreen()));
    QWidget* window = face->display.window();
    auto find = [&](const char* name) {
        return face->display.currentRootWidget()->findChild<QWidget*>(name);
    };

    process::networkState() = true;
    const std::string phone = "13812345678";
    QTest::keyClicks(qobject_cast<QLineEdit*>(find("txtPhone")), QString::fromStdString(phone));
    qobject_cast<QPushButton*>(find("BtnSendCode"))->click();
    QLabel* sent = waitForBanner();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->text(), QString::fromUtf8("发送成功"));
    std::string code;
    ASSERT_TRUE(processEventsUntil([&] { return !(code = server.lastCodeSentTo(phone)).empty(); }));

    QTest::keyClicks(qobject_cast<QLineEdit*>(find("txtSecCode")), QString::fromStdString(code));
    qobject_cast<QPushButton*>(find("BtnBindPhone"))->click();
    ASSERT_TRUE(processEventsUntil([&] {
        return qobject_cast<QTabWidget*>(face->display.currentRootWidget()) != nullptr;
    })) << "the activation was refused";
    EXPECT_TRUE(qt::QtAlertPresenter::visibleAlerts().empty());
    EXPECT_EQ(TokenStore::current().boundPhone(), phone);
    EXPECT_EQ(TokenStore::current().verificationCode(), code);

    auto* lblPass = window->findChild<QLabel*>("lblPass");
    ASSERT_NE(lblPass, nullptr);
    // The binding is read on the worker; the code shows once it is in.
    std::string shown;
    ASSERT_TRUE(processEventsUntil([&] {
        shown = lblPass->text().toStdString();
        return std::regex_match(shown, std::regex(R"((\d ){6})"));
    })) << shown;
    std::string digits;
    for (char c : shown) {
        if (c != ' ') {
            digits += c;
        }
    }
    httplib::Client client("127.0.0.1", server.port());
    const nlohmann::json body = {{"phone", phone}, {"code", digits}};
    const httplib::Headers key = {{"Authorization", std::string("Bearer ") + kVerifyKey}};
    auto verified = client.Post("/v2/Verify", key, body.dump(), "application/json");
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->status, 200) << verified->body;

    dismissAlerts();
    delegate.setWindow(nullptr);
    ui::Application::shared().resetForTests();
    face.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace zel::test
