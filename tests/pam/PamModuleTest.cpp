// The built pam_zeltoken.so as libpam loads it (pam_start_confdir on a private folder of stacks),
// against canned answers on loopback: each answer's exact return value, what mode=password+code
// sends, pam_setcred, and many logins of one process at once. (What a module hands on in
// PAM_AUTHTOK only another module can read: tests/e2e/pam_e2e.py sees it through pam_exec.)
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RawHttpServer.h"
#include "tests/support/TempDir.h"

// libpam writes its audit record of each authentication through libaudit, whose message buffer
// is one static array: a race of libpam's, not the module's (ThreadSanitizer reads this).
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libaudit.so.1\n";
}

namespace {

using zel::test::RawHttpServer;
using zel::test::RawMode;
using zel::test::TempDir;

constexpr const char* kKey = "module-test-key-0123456789";

// Answers every prompt with `answer` and counts the prompts.
struct Typist {
    std::string answer;
    std::atomic<int> prompts{0};
};

int typeAnswer(int count, const pam_message** messages, pam_response** responses, void* data) {
    auto* typist = static_cast<Typist*>(data);
    auto* out =
        static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (out == nullptr) {
        return PAM_BUF_ERR;
    }
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF ||
            messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
            ++typist->prompts;
            out[i].resp = strdup(typist->answer.c_str());
        }
    }
    *responses = out;
    return PAM_SUCCESS;
}

class PamModule : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string key = (dir_ / "key").string();
        dir_.write("key", std::string(kKey) + "\n");
        ::chmod(key.c_str(), 0600);
        std::filesystem::create_directory(dir_ / "pam.d");
    }

    // Writes the stack `name`: the module with `args`, then `after` lines.
    void stack(const std::string& name, const std::string& args,
               const std::vector<std::string>& after = {}) {
        std::ofstream file(dir_ / "pam.d" / name);
        file << "auth required " << ZEL_PAM_MODULE << " url=" << server_.url("")
             << " key_file=" << (dir_ / "key").string() << " timeout_ms=2000 " << args << "\n";
        for (const std::string& line : after) {
            file << line << "\n";
        }
    }

    struct Login {
        int result = -1;
        int prompts = 0;
        int setcred = -1;  // pam_setcred after a successful authentication
    };

    // One login of `user` typing `answer`.
    Login login(const std::string& name, const std::string& user, const std::string& answer) {
        Typist typist;
        typist.answer = answer;
        const pam_conv conversation{typeAnswer, &typist};
        pam_handle_t* pamh = nullptr;
        Login out;
        const std::string confdir = (dir_ / "pam.d").string();
        if (pam_start_confdir(name.c_str(), user.c_str(), &conversation, confdir.c_str(), &pamh) !=
            PAM_SUCCESS) {
            ADD_FAILURE() << "pam_start_confdir";
            return out;
        }
        out.result = pam_authenticate(pamh, PAM_SILENT);
        if (out.result == PAM_SUCCESS) {
            out.setcred = pam_setcred(pamh, PAM_ESTABLISH_CRED);
        }
        pam_end(pamh, out.result);
        out.prompts = typist.prompts.load();
        return out;
    }

    TempDir dir_;
    RawHttpServer server_;
};

TEST_F(PamModule, EachAnswerHasItsOwnReturnValue) {
    stack("code", "");
    const struct {
        int status;
        const char* body;
        int result;
    } rows[] = {
        {200, R"({"ok":true})", PAM_SUCCESS},
        {401, R"({"ok":false,"error":"wrong code"})", PAM_AUTH_ERR},
        {401, R"({"ok":false,"error":"code already used"})", PAM_AUTH_ERR},
        {404, R"({"ok":false,"error":"user not bound"})", PAM_USER_UNKNOWN},
        {423, R"({"ok":false,"error":"phone locked"})", PAM_MAXTRIES},
        {503, R"({"ok":false,"error":"storage unavailable"})", PAM_AUTHINFO_UNAVAIL},
        {200, R"({"ok":false})", PAM_AUTHINFO_UNAVAIL},
        {404, "<html>not found</html>", PAM_AUTHINFO_UNAVAIL},
        {401, R"({"ok":false,"error":"unauthorized"})", PAM_SERVICE_ERR},
        {400, R"({"ok":false,"error":"expected a user name"})", PAM_SERVICE_ERR},
    };
    for (const auto& row : rows) {
        server_.setAnswer(row.status, row.body);
        const Login done = login("code", "alice", "123456");
        EXPECT_EQ(done.result, row.result) << row.status << " " << row.body;
        EXPECT_EQ(done.prompts, 1);
        if (done.result == PAM_SUCCESS) {
            EXPECT_EQ(done.setcred, PAM_SUCCESS);
        }
    }
    server_.setMode(RawMode::Garbage);
    EXPECT_EQ(login("code", "alice", "123456").result, PAM_AUTHINFO_UNAVAIL);
}

TEST_F(PamModule, PasswordAndCodeSendsOnlyTheCode) {
    stack("both", "mode=password+code");
    server_.setAnswer(401, R"({"ok":false,"error":"wrong code"})");
    const Login wrong = login("both", "alice", "pass word654321");
    EXPECT_EQ(wrong.result, PAM_AUTH_ERR);
    EXPECT_EQ(wrong.prompts, 1);
    ASSERT_EQ(server_.requestCount(), 1u);
    EXPECT_NE(server_.requests()[0].body.find(R"("code":"654321")"), std::string::npos);
    EXPECT_EQ(server_.requests()[0].body.find("pass word"), std::string::npos);
    // Too short to hold a code: refused without a request.
    EXPECT_EQ(login("both", "alice", "12345").result, PAM_AUTH_ERR);
    EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(PamModule, NoRequestForWhatCannotBeAskedAbout) {
    server_.setAnswer(200, R"({"ok":true})");
    stack("code", "");
    EXPECT_EQ(login("code", "alice", "12345x").result, PAM_AUTH_ERR);
    EXPECT_EQ(login("code", "a\x1b[2Jb", "123456").result, PAM_USER_UNKNOWN);
    EXPECT_EQ(login("code", std::string(257, 'u'), "123456").result, PAM_USER_UNKNOWN);
    EXPECT_EQ(server_.connectionCount(), 0u);
}

TEST_F(PamModule, ManyLoginsOfOneProcessAtOnce) {
    // A threaded daemon authenticating several users at once: every login gets its own
    // verdict, none another's.
    stack("code", "");
    server_.setAnswer(200, R"({"ok":true})");
    // The module stays loaded while the threads run, as in a daemon that has its stack open:
    // otherwise each pam_end may unload it while another thread's pam_start loads it, and the
    // loader's lock around that is one ThreadSanitizer cannot see (it reports the loader's own
    // bookkeeping as a race). What is tested is the module's code, which runs in every thread.
    void* pinned = dlopen(ZEL_PAM_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pinned, nullptr) << dlerror();
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                // Half the logins type a code that is not six digits: refused without a request.
                const bool good = (t + i) % 2 == 0;
                const Login done = login("code", "user" + std::to_string(t), good ? "123456" : "1");
                if (done.result == (good ? PAM_SUCCESS : PAM_AUTH_ERR)) {
                    ++(good ? accepted : refused);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    dlclose(pinned);
    EXPECT_EQ(accepted.load(), 32);
    EXPECT_EQ(refused.load(), 32);
    EXPECT_EQ(server_.requestCount(), 32u);
}

}  // namespace
