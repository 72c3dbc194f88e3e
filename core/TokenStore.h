#pragma once
// The token store: the bound phone number ("sn"), the stored verification code (credential
// item "secr", moved there from a "secr" preference left by an earlier install) and the
// persisted clock offset ("time"). A missing value reads as the empty text or 0.
#include <string>

#include "core/Word.h"
#include "platform/CredentialStore.h"
#include "platform/Preferences.h"

namespace zel {

class TokenStore {
public:
    TokenStore(Preferences& preferences, CredentialStore& credentials)
        : prefs_(preferences), creds_(credentials) {}
    // Over the process's platform().
    static TokenStore current();

    std::string boundPhone() const;
    void setBoundPhone(const std::string& phone);

    // Reads the credential item; failing that, moves a "secr" preference into the credential
    // store (the preference is removed only once the store has accepted it). A credential store
    // that fails is logged and never taken for "no item".
    std::string verificationCode();
    void setVerificationCode(const std::string& code);

    Word clockOffset() const;
    void setClockOffset(Word offset);

    static constexpr const char* kPhoneKey = "sn";
    static constexpr const char* kSecretKey = "secr";
    static constexpr const char* kOffsetKey = "time";

private:
    Preferences& prefs_;
    CredentialStore& creds_;
};

}  // namespace zel
