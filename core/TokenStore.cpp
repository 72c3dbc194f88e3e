#include "core/TokenStore.h"

#include <optional>

#include "platform/FailureCause.h"
#include "platform/Locale.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace zel {

namespace {

// The store a recorded backend name stands for, as a person knows it.
const char* credentialPlaceName(const std::optional<std::string>& recorded) {
    if (recorded && *recorded == credentialBackendName(CredentialBackend::File)) {
        return "令牌目录的 credentials.json";
    }
    if (recorded && *recorded == credentialBackendName(CredentialBackend::SecretService)) {
        return "Secret Service（密钥环）";
    }
    return "凭据存储";
}

constexpr const char* kLostSecret = "绑定手机的验证码已不在%1中；请重新绑定手机";

}  // namespace

TokenStore TokenStore::current() {
    return TokenStore(*platform().preferences, *platform().credentials);
}

std::string TokenStore::boundPhone() const {
    return prefs_.getString(kPhoneKey).value_or(std::string());
}

void TokenStore::setBoundPhone(const std::string& phone) {
    if (Status s = prefs_.setString(kPhoneKey, phone); !s) {
        logf("token store: the phone number was not saved: %s", s.error().c_str());
    }
}

std::string TokenStore::verificationCode() {
    Result<std::string> code = readVerificationCode();
    // The failure is dropped without a message here because readVerificationCode has already
    // logged it.
    return code ? std::move(code).value() : std::string();
}

Result<std::string> TokenStore::readVerificationCode() {
    Result<std::optional<std::string>> item = creds_.find(kSecretKey);
    if (!item) {
        // Not "no item": a migration now could overwrite an item the store cannot show us.
        logf("token store: the credential store failed: %s", item.error().c_str());
        if (std::optional<std::string> legacy = prefs_.getString(kSecretKey)) {
            return std::move(*legacy);
        }
        return Result<std::string>::failure(item.code(),
                                            "the credential store failed: " + item.error());
    }
    if (item.value()) {
        removeLegacySecret();
        return std::move(*item.value());
    }
    std::optional<std::string> legacy = prefs_.getString(kSecretKey);
    if (!legacy) {
        if (boundPhone().empty()) {
            return std::string();
        }
        // A bound phone without its code (a restore that missed the file, an item deleted in
        // the keyring): its code would be that of an empty secret, wrong, and counted as a
        // failure by the service. A stored empty text is a code; only no item at all is this.
        const char* place = credentialPlaceName(prefs_.getString(kCredentialPlaceKey));
        // The log keeps one language; the failure speaks the process's.
        logLine("token store: " +
                i18n::formatIn(i18n::Language::English, kLostSecret,
                               {i18n::translate(place, i18n::Language::English)}));
        return Result<std::string>::failure(Errc::LostSecret,
                                            i18n::format(kLostSecret, {i18n::tr(place)}));
    }
    if (Status s = creds_.store(kSecretKey, *legacy); !s) {
        // The preference stays, so the move is tried again on the next read.
        logf("token store: the verification code was not moved to the credential store: %s",
             s.error().c_str());
        return std::move(*legacy);
    }
    // One write: the record of where the code now lives, and the legacy entry gone.
    PreferenceEdit edit;
    if (std::string place = creds_.lastStoredIn(); !place.empty()) {
        edit.strings[kCredentialPlaceKey] = place;
    }
    edit.removed.emplace_back(kSecretKey);
    if (Status s = prefs_.apply(edit); !s) {
        logf("token store: the old verification code preference was not removed: %s",
             s.error().c_str());
    }
    return std::move(*legacy);
}

void TokenStore::setVerificationCode(const std::string& code) {
    if (Status s = creds_.store(kSecretKey, code); !s) {
        logf("token store: the verification code was not saved: %s", s.error().c_str());
        return;
    }
    // With a place to record, the record and the removal share one write. Without one, only the
    // removal is left, and removeLegacySecret writes nothing when there is no legacy entry.
    if (std::string place = creds_.lastStoredIn(); !place.empty()) {
        PreferenceEdit edit;
        edit.strings[kCredentialPlaceKey] = place;
        edit.removed.emplace_back(kSecretKey);
        if (Status s = prefs_.apply(edit); !s) {
            logf("token store: where the verification code lives was not saved: %s",
                 s.error().c_str());
        }
        return;
    }
    removeLegacySecret();
}

Status TokenStore::storeBinding(const std::string& phone, const std::string& code) {
    // What the earlier binding's code was, to put back if the second write fails: the item, or
    // the legacy preference it would be read from.
    std::optional<std::string> earlier;
    if (Result<std::optional<std::string>> item = creds_.find(kSecretKey); item && item.value()) {
        earlier = *item.value();
    } else if (item) {
        earlier = prefs_.getString(kSecretKey);
    }
    if (Status s = creds_.store(kSecretKey, code); !s) {
        logf("token store: the verification code was not saved: %s", s.error().c_str());
        noteFailureCause(i18n::format("无法保存绑定：验证码未能保存：%1", {s.error()}));
        return Status::failure(s.code(), "the verification code could not be saved: " + s.error());
    }
    PreferenceEdit edit;
    edit.strings[kPhoneKey] = phone;
    if (std::string place = creds_.lastStoredIn(); !place.empty()) {
        edit.strings[kCredentialPlaceKey] = place;
    }
    if (prefs_.contains(kSecretKey)) {
        edit.removed.emplace_back(kSecretKey);
    }
    if (Status s = prefs_.apply(edit); !s) {
        logf("token store: the phone number was not saved: %s", s.error().c_str());
        if (earlier) {
            if (Status back = creds_.store(kSecretKey, *earlier); !back) {
                logf("token store: the earlier verification code could not be put back: %s",
                     back.error().c_str());
            }
        }
        noteFailureCause(i18n::format("无法保存绑定：手机号码未能保存：%1", {s.error()}));
        return Status::failure(s.code(), "the phone number could not be saved: " + s.error());
    }
    return Status::success();
}

Word TokenStore::clockOffset() const {
    return static_cast<Word>(prefs_.getInteger(kOffsetKey).value_or(0));
}

bool TokenStore::setClockOffset(Word offset) {
    if (Status s = prefs_.setInteger(kOffsetKey, offset); !s) {
        logf("token store: the clock offset was not saved: %s", s.error().c_str());
        return false;
    }
    return true;
}

void TokenStore::removeLegacySecret() {
    // Runs on every read that finds an item, so the check spares a preferences write in the usual
    // case.
    if (!prefs_.contains(kSecretKey)) {
        return;
    }
    if (Status s = prefs_.remove(kSecretKey); !s) {
        logf("token store: the old verification code preference was not removed: %s",
             s.error().c_str());
    }
}

}  // namespace zel
