#pragma once
// The token store: the bound phone number ("sn"), the stored verification code (credential
// item "secr", moved there from a "secr" preference left by an earlier install) and the
// persisted clock offset ("time"). A missing value reads as the empty text or 0.
#include <string>

#include "platform/CredentialStore.h"
#include "platform/Preferences.h"
#include "platform/Result.h"
#include "wire/Word.h"

namespace zel {

class TokenStore {
public:
    TokenStore(Preferences& preferences, CredentialStore& credentials)
        : prefs_(preferences), creds_(credentials) {}
    // Over the process's platform().
    static TokenStore current();

    // "sn"; the empty text when missing or not a text.
    std::string boundPhone() const;
    // Replaces "sn"; a failed write is logged.
    void setBoundPhone(const std::string& phone);

    // Reads the credential item; failing that, moves a "secr" preference into the credential
    // store (the preference is removed only once the store has accepted it). A credential store
    // that fails is logged and never taken for "no item": the legacy preference's text is
    // returned if there is one (and left in place), else the empty text.
    std::string verificationCode();
    // The same read, with a failing credential store and no legacy preference to fall back on
    // reported as a failure rather than as the empty text, and so is a bound phone whose store
    // holds no item (Errc::LostSecret: the binding is broken). A stored empty text is a code.
    Result<std::string> readVerificationCode();
    // Stores the item "secr", then removes a legacy "secr" preference. A refused write is
    // logged and leaves the preference as it was.
    void setVerificationCode(const std::string& code);

    // What an accepted activation stores, whole or not at all: the verification code goes to
    // the credential store first, then one preferences write replaces "sn", records which
    // credential store holds the code and drops a legacy "secr". When the credential store
    // refuses, nothing has changed; when the preferences refuse, the earlier code is put back.
    // The failure says what could not be saved.
    Status storeBinding(const std::string& phone, const std::string& code);

    // "time"; 0 when missing or not an integer.
    Word clockOffset() const;
    // Replaces "time"; a failed write is logged and gives false.
    bool setClockOffset(Word offset);

    static constexpr const char* kPhoneKey = "sn";
    static constexpr const char* kSecretKey = "secr";
    static constexpr const char* kOffsetKey = "time";

private:
    void removeLegacySecret();

    Preferences& prefs_;
    CredentialStore& creds_;
};

}  // namespace zel
