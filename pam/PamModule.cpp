// pam_zeltoken: asks the service (POST /v2/Verify) whether the code a user typed is right.
// Each call stands alone: no state outlives it, so logins on several threads share nothing.
// No failure becomes PAM_SUCCESS: only an accepted code does.
#include <grp.h>
#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "pam/Config.h"
#include "pam/KeyFile.h"
#include "pam/Verdict.h"
#include "pam/VerifyClient.h"

namespace {

using namespace zel::pam;

// A text overwritten before its memory goes back.
struct Wiped {
    std::string text;
    Wiped() = default;
    // No copies, so each secret held here has one owner that wipes it, on early returns and
    // exceptions too.
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { explicit_bzero(text.data(), text.size()); }
};

// NoGroup and LookupFailed are kept apart from NotMember for the log; only Member lets a user skip
// the code.
enum class Membership { Member, NotMember, NoGroup, LookupFailed };

// Calls `lookup(buffer)` with a growing buffer while it says ERANGE.
template <typename Lookup>
int withBuffer(std::vector<char>& buffer, Lookup lookup) {
    // Doubles from 1 KiB up to 1 MiB; an ERANGE at that size goes back to the caller as an error
    // like any other.
    buffer.resize(1024);
    for (;;) {
        const int error = lookup(buffer);
        if (error != ERANGE || buffer.size() >= (1u << 20)) {
            return error;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Looks in three places, the cheapest first: the group's own member list, the user's primary
// group, then the full group list. `grp` and `pw` point into their buffers, so each has its own,
// which must stay alive and unchanged while they are used.
Membership membership(const char* user, const std::string& groupName) {
    std::vector<char> buffer;
    group grp{};
    group* found = nullptr;
    const int error = withBuffer(buffer, [&](std::vector<char>& b) {
        return getgrnam_r(groupName.c_str(), &grp, b.data(), b.size(), &found);
    });
    if (error != 0) {
        return Membership::LookupFailed;
    }
    // getgrnam_r reports a missing group as success with a null result, not as an error.
    if (found == nullptr) {
        return Membership::NoGroup;
    }
    const gid_t gid = grp.gr_gid;
    for (char** member = grp.gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (strcmp(*member, user) == 0) {
            return Membership::Member;
        }
    }
    std::vector<char> pwBuffer;
    passwd pw{};
    passwd* account = nullptr;
    const int pwError = withBuffer(pwBuffer, [&](std::vector<char>& b) {
        return getpwnam_r(user, &pw, b.data(), b.size(), &account);
    });
    if (pwError != 0) {
        return Membership::LookupFailed;
    }
    // A user without a passwd entry can still be a member by the list above; past it, there is no
    // primary group to compare.
    if (account == nullptr) {
        return Membership::NotMember;
    }
    if (pw.pw_gid == gid) {
        return Membership::Member;
    }
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int count = static_cast<int>(groups.size());
        // `count` goes in as the room and comes back as the number of groups. With too little room
        // the call gives -1 and the needed number: 100 groups against 64 places make the next try
        // 200.
        if (getgrouplist(user, pw.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return std::find(groups.begin(), groups.end(), gid) != groups.end()
                       ? Membership::Member
                       : Membership::NotMember;
        }
        groups.resize(static_cast<std::size_t>(std::max(count, 1)) * 2);
    }
    // The list outgrew eight tries; this counts as a failed lookup, so the user is not skipped.
    return Membership::LookupFailed;
}

// One prompt with the echo off, through the application's conversation.
int ask(pam_handle_t* pamh, const std::string& prompt, Wiped& answer) {
    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || item == nullptr) {
        return PAM_CONV_ERR;
    }
    const auto* conv = static_cast<const pam_conv*>(item);
    if (conv->conv == nullptr) {
        return PAM_CONV_ERR;
    }
    pam_message message{PAM_PROMPT_ECHO_OFF, prompt.c_str()};
    const pam_message* messages[] = {&message};
    pam_response* responses = nullptr;
    const int result = conv->conv(1, messages, &responses, conv->appdata_ptr);
    // Success without a response is no answer, so it must not pass as PAM_SUCCESS.
    if (responses == nullptr) {
        return result == PAM_SUCCESS ? PAM_CONV_ERR : result;
    }
    char* text = responses[0].resp;
    if (text != nullptr) {
        answer.text.assign(text);
        // The module owns the response and has to free it; the text is overwritten first because
        // it holds what the user typed.
        explicit_bzero(text, strlen(text));
        free(text);
    }
    free(responses);
    // Checked only after the response is wiped and freed, so a conversation that fails but still
    // left one leaks nothing.
    if (result != PAM_SUCCESS) {
        return result;
    }
    return text != nullptr ? PAM_SUCCESS : PAM_CONV_ERR;
}

// Wrong and used codes give the application the same result; the log tells them apart. There is no
// default, so a compiler can warn about a new verdict without a case, and the return at the end
// still refuses.
int pamResult(Verdict verdict) {
    switch (verdict) {
        case Verdict::Accepted:
            return PAM_SUCCESS;
        case Verdict::WrongCode:
        case Verdict::UsedCode:
            return PAM_AUTH_ERR;
        case Verdict::UnknownUser:
            return PAM_USER_UNKNOWN;
        case Verdict::Locked:
            return PAM_MAXTRIES;
        case Verdict::Unavailable:
            return PAM_AUTHINFO_UNAVAIL;
        case Verdict::BadKey:
        case Verdict::Refused:
        case Verdict::Misconfigured:
            return PAM_SERVICE_ERR;
    }
    return PAM_SERVICE_ERR;
}

// Answers about the user or the code are notices or warnings; the default covers the service, the
// key and the set-up, which an administrator has to mend.
int priorityOf(Verdict verdict) {
    switch (verdict) {
        case Verdict::Accepted:
            return LOG_NOTICE;
        case Verdict::WrongCode:
        case Verdict::UsedCode:
        case Verdict::UnknownUser:
        case Verdict::Locked:
            return LOG_WARNING;
        default:
            return LOG_ERR;
    }
}

// Runs one login in a fixed order: arguments, user name, skip group, key file, prompt, local
// checks, request. Each step returns on failure, and PAM_SUCCESS comes only from pamResult at the
// end.
int authenticate(pam_handle_t* pamh, std::span<const char* const> args) {
    const bool english =
        isEnglishLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
    const ConfigResult parsed = parseConfig(args, english);
    if (!parsed.config) {
        pam_syslog(pamh, LOG_ERR, "bad arguments: %s", parsed.error.c_str());
        return PAM_SERVICE_ERR;
    }
    const Config& config = *parsed.config;

    const char* user = nullptr;
    const int got = pam_get_user(pamh, &user, nullptr);
    if (got != PAM_SUCCESS) {
        pam_syslog(pamh, LOG_ERR, "no user name: %s", pam_strerror(pamh, got));
        // PAM_INCOMPLETE tells an application whose conversation is not finished yet to call
        // again.
        return got == PAM_CONV_AGAIN ? PAM_INCOMPLETE : got;
    }
    if (user == nullptr || *user == '\0') {
        pam_syslog(pamh, LOG_WARNING, "empty user name: no account");
        return PAM_USER_UNKNOWN;
    }
    // For log lines only, as a name may hold a line break; lookups and the request use the raw
    // `user`.
    const std::string shown = forLog(user);

    if (!config.skipGroup.empty()) {
        // Every case but Member goes on to ask for the code, so a missing group or a failed lookup
        // exempts nobody.
        switch (membership(user, config.skipGroup)) {
            case Membership::Member:
                pam_syslog(pamh, LOG_INFO, "user %s: member of %s, skipped", shown.c_str(),
                           forLog(config.skipGroup).c_str());
                return PAM_IGNORE;
            case Membership::NoGroup:
                pam_syslog(pamh, LOG_WARNING, "skip_group %s does not exist: nobody is skipped",
                           forLog(config.skipGroup).c_str());
                break;
            case Membership::LookupFailed:
                pam_syslog(pamh, LOG_WARNING, "user %s: the groups could not be read: not skipped",
                           shown.c_str());
                break;
            case Membership::NotMember:
                break;
        }
    }

    // The key first: a login that cannot be verified asks for no code.
    KeyFileResult key = readKeyFile(config.keyFile, geteuid());
    Wiped keyText;
    // Moved into the wiped holder before `ok` is looked at, so both paths leave no plain copy in
    // `key`.
    keyText.text = key.key;
    explicit_bzero(key.key.data(), key.key.size());
    if (!key.ok) {
        pam_syslog(pamh, LOG_ERR, "user %s: %s", shown.c_str(), key.error.c_str());
        return PAM_SERVICE_ERR;
    }

    Wiped answer;
    const int asked = ask(pamh, config.prompt, answer);
    if (asked != PAM_SUCCESS) {
        pam_syslog(pamh, LOG_WARNING, "user %s: no answer to the prompt: %s", shown.c_str(),
                   pam_strerror(pamh, asked));
        return asked == PAM_CONV_AGAIN ? PAM_INCOMPLETE : PAM_CONV_ERR;
    }
    Wiped code;
    if (config.mode == Mode::PasswordAndCode) {
        // An answer shorter than six bytes leaves `code` empty, and the six-digit check below then
        // refuses it as a wrong code. The password is handed on before the code is judged, so it
        // is set even when the code turns out wrong.
        if (auto split = splitPasswordAndCode(answer.text)) {
            Wiped password;
            password.text = split->password;
            code.text = split->code;
            explicit_bzero(split->password.data(), split->password.size());
            explicit_bzero(split->code.data(), split->code.size());
            // The password goes on to the next module (use_first_pass).
            const int set = pam_set_item(pamh, PAM_AUTHTOK, password.text.c_str());
            if (set != PAM_SUCCESS) {
                pam_syslog(pamh, LOG_ERR, "user %s: the password could not be handed on: %s",
                           shown.c_str(), pam_strerror(pamh, set));
                return PAM_SERVICE_ERR;
            }
        }
    } else {
        code.text = answer.text;
    }

    // Comes after the prompt, so an impossible name is asked the same question as a real one. It
    // must stay before the request: verifyBody replaces invalid UTF-8, and the service would then
    // be asked about another name.
    if (!isAccountName(user)) {
        pam_syslog(pamh, LOG_WARNING, "user %s: %s (not a name an account can have)", shown.c_str(),
                   toString(Verdict::UnknownUser));
        return PAM_USER_UNKNOWN;
    }
    if (!isSixDigits(code.text)) {
        pam_syslog(pamh, LOG_WARNING, "user %s: %s (not six digits, not sent)", shown.c_str(),
                   toString(Verdict::WrongCode));
        return PAM_AUTH_ERR;
    }
    const VerifyOutcome outcome =
        verifyCode(VerifyRequest{config.verifyUrl, config.caFile, config.timeout}, keyText.text,
                   user, code.text);
    // An empty detail means the verdict says it all. Otherwise a status other than 0 means that
    // the service answered, and 0 that no usable HTTP answer came. The details are fixed texts of
    // verifyCode, so they need no forLog.
    if (outcome.detail.empty()) {
        pam_syslog(pamh, priorityOf(outcome.verdict), "user %s: %s", shown.c_str(),
                   toString(outcome.verdict));
    } else if (outcome.status != 0) {
        pam_syslog(pamh, priorityOf(outcome.verdict), "user %s: %s: %s (HTTP %ld)", shown.c_str(),
                   toString(outcome.verdict), outcome.detail.c_str(), outcome.status);
    } else {
        pam_syslog(pamh, priorityOf(outcome.verdict), "user %s: %s: %s", shown.c_str(),
                   toString(outcome.verdict), outcome.detail.c_str());
    }
    return pamResult(outcome.verdict);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int /*flags*/,
                                                               int argc, const char** argv) {
    // No exception may cross into the C code that calls this. An `argc` of 0 gives an empty span,
    // which parseConfig refuses for its missing url=.
    try {
        return authenticate(pamh, std::span<const char* const>(
                                      argv, argc > 0 ? static_cast<std::size_t>(argc) : 0));
    } catch (...) {
        // Out of memory, most likely; never a way in.
        pam_syslog(pamh, LOG_CRIT, "internal error: authentication refused");
        return PAM_SERVICE_ERR;
    }
}

// The module sets no credentials, so there is nothing to do or to fail here; the decision about
// the login is made in pam_sm_authenticate.
__attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t* /*pamh*/, int /*flags*/,
                                                          int /*argc*/, const char** /*argv*/) {
    return PAM_SUCCESS;
}

}  // extern "C"
