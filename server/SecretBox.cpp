/*
 * Keeps stored secrets encrypted and reads or creates the key that does it. At start-up
 * prepareSecrets loads the key, tries it on one sealed binding, seals the plain bindings and
 * pending codes it finds, and has the store scrub its files. The box it returns then serves seal
 * and open for binding secrets, and sealCode and openCode for codes, which use the same path with
 * a marked phone. The "gcm1:" prefix alone tells sealed values from plain ones, so a start-up that
 * stopped halfway can run again: sealed rows are skipped.
 */
#include "server/SecretBox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/Crypto.h"
#include "platform/FileIo.h"
#include "platform/Log.h"

namespace zel::server {

namespace {

// Values already stored carry this text: if it changed, they would no longer count as sealed, and
// open would hand back their cipher text as the secret.
constexpr std::string_view kSealedPrefix = "gcm1:";
constexpr std::size_t kNonceBytes = 12;
// The additional data of a pending code begins with this: a phone key is digits only, so no
// phone text of a binding secret can look like it.
constexpr std::string_view kCodeDomain = "pending-code:";

// Takes off one trailing "\n", the one createKeyFile writes. A "\r\n" ending leaves 65 characters
// and is refused, as is any other length than 64.
std::optional<SecretBox::Key> keyFromHex(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (text.size() != 64) {
        return std::nullopt;
    }
    SecretBox::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        unsigned value = 0;
        // Two digits make one byte, the high one first: "a3" gives 10, then 10 * 16 + 3 = 163.
        for (const char c : text.substr(2 * i, 2)) {
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        key[i] = static_cast<std::uint8_t>(value);
    }
    return key;
}

Result<SecretBox> createKeyFile(const std::filesystem::path& path) {
    using R = Result<SecretBox>;
    SecretBox::Key key{};
    if (!crypto::randomBytes(key)) {
        return R::failure(Errc::NoRandom, "no random source for a new secret key");
    }
    const std::string text = crypto::toHex(key) + "\n";
    // O_EXCL makes this fail if another process created the file since the caller looked, so its
    // key is not overwritten. The mode is given at creation, so the file is at no moment open to
    // others.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return R::failure(
            fileio::errnoKind(errno),
            "cannot create the secret key file " + path.string() + ": " + std::strerror(errno));
    }
    // A short write counts as a failure. The key must be on disk before anything is sealed with
    // it, or a crash could leave sealed rows without their key.
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    // A partial file left behind would be found at the next start and refused as corrupt, instead
    // of a new key being made.
    if (!written) {
        ::unlink(path.c_str());
        return R::failure(Errc::FileIo, "cannot write the secret key file " + path.string());
    }
    logf("created the secret key file %s", path.string().c_str());
    return SecretBox(key);
}

// The pending codes stored in plain (before sealing, or by a process without a key) sealed in
// place; how many.
Result<std::size_t> sealPendingCodes(const SecretBox& box, Store& store) {
    using R = Result<std::size_t>;
    const auto pending = store.pendingCodes();
    if (!pending) {
        return R::failure(pending.code(), pending.error());
    }
    std::size_t sealedNow = 0;
    for (const auto& [key, code] : pending.value()) {
        if (SecretBox::isSealed(code)) {
            continue;
        }
        const auto sealed = box.sealCode(key, code);
        if (!sealed) {
            return R::failure(Errc::NoRandom, "no random source to seal the pending codes");
        }
        // The plain code goes along with the sealed one. A false result is no error; the row is
        // just not counted.
        const auto replaced = store.replaceCode(key, code, *sealed);
        if (!replaced) {
            return R::failure(replaced.code(), replaced.error());
        }
        sealedNow += replaced.value() ? 1U : 0U;
    }
    if (sealedNow > 0) {
        logf("sealed %zu pending verification codes stored before sealing", sealedNow);
    }
    return sealedNow;
}

}  // namespace

bool SecretBox::isSealed(std::string_view stored) {
    // A text shorter than the prefix yields a shorter substr, which compares unequal, so an empty
    // value counts as plain.
    return stored.substr(0, kSealedPrefix.size()) == kSealedPrefix;
}

// Each call draws a new nonce, so sealing the same secret twice gives different texts. GCM loses
// its protection when a nonce repeats under one key, so a failed random source must end the call.
std::optional<std::string> SecretBox::seal(std::string_view phone, std::string_view secret) const {
    std::array<std::uint8_t, kNonceBytes> nonce{};
    if (!crypto::randomBytes(nonce)) {
        return std::nullopt;
    }
    const auto sealed =
        crypto::aes256GcmSeal(key_, nonce, crypto::bytesOf(phone), crypto::bytesOf(secret));
    if (!sealed) {
        return std::nullopt;
    }
    // The nonce goes first, unencrypted, because open has to cut it off before it can decrypt the
    // rest.
    crypto::Bytes all(nonce.begin(), nonce.end());
    all.insert(all.end(), sealed->begin(), sealed->end());
    return std::string(kSealedPrefix) + crypto::base64Encode(all);
}

Result<std::string> SecretBox::open(std::string_view phone, std::string_view stored) const {
    using R = Result<std::string>;
    if (!isSealed(stored)) {
        return std::string(stored);
    }
    const auto all = crypto::base64Decode(stored.substr(kSealedPrefix.size()));
    // 12 bytes of nonce and 16 of GCM tag make 28, the size of a sealed empty secret; anything
    // shorter cannot be split below.
    if (!all || all->size() < kNonceBytes + 16) {
        return R::failure(Errc::Corrupt, "a stored secret is not a sealed value");
    }
    const std::span<const std::uint8_t> bytes(*all);
    // The phone must be byte for byte the one given to seal. Another key, another phone or a
    // changed byte all fail the tag check and end as WrongKey.
    const auto plain = crypto::aes256GcmOpen(key_, bytes.first(kNonceBytes), crypto::bytesOf(phone),
                                             bytes.subspan(kNonceBytes));
    if (!plain) {
        return R::failure(Errc::WrongKey, "a stored secret does not open under the secret key");
    }
    return std::string(plain->begin(), plain->end());
}

std::optional<std::string> SecretBox::sealCode(std::string_view phoneKey,
                                               std::string_view code) const {
    // The phone key "123" gives the additional data "pending-code:123"; openCode must build the
    // same text.
    return seal(std::string(kCodeDomain) + std::string(phoneKey), code);
}

Result<std::string> SecretBox::openCode(std::string_view phoneKey, std::string_view stored) const {
    return open(std::string(kCodeDomain) + std::string(phoneKey), stored);
}

Result<SecretBox> loadSecretKey(const std::filesystem::path& path, bool mayCreate) {
    using R = Result<SecretBox>;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a file that does not exist leads to a new key. Other errors, such as a folder that
        // may not be searched, say nothing about whether a key is there.
        if (errno == ENOENT && mayCreate) {
            return createKeyFile(path);
        }
        return R::failure(
            fileio::errnoKind(errno),
            "cannot read the secret key file " + path.string() + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return R::failure(Errc::NotRegularFile,
                          "the secret key file " + path.string() + " is not a file");
    }
    // Its group is others too: a key its group may read is as loose as one everyone may.
    if ((st.st_mode & 077) != 0) {
        // The mode is masked to 07777, so it prints as four digits and fits with its terminator.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return R::failure(Errc::PermissionDenied,
                          "the secret key file " + path.string() + " may be read by others (mode " +
                              mode + "): chmod 600 it, and make a new key if others did read it");
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const auto key = keyFromHex(text.str());
    // A file that cannot be opened leaves the stream failed and gets the same error as one with
    // bad content.
    if (!in || !key) {
        return R::failure(Errc::Corrupt, "the secret key file " + path.string() +
                                             " does not hold a key (64 hex digits)");
    }
    return SecretBox(*key);
}

Result<SecretBox> prepareSecrets(const std::filesystem::path& keyFile, Store& store) {
    using R = Result<SecretBox>;
    const auto rows = store.bindings();
    if (!rows) {
        return R::failure(rows.code(), rows.error());
    }
    // Points into `rows`, which must stay alive and unchanged while this is used. One sealed
    // binding is enough to try the key.
    const Binding* sealedRow = nullptr;
    for (const auto& b : rows.value()) {
        if (SecretBox::isSealed(b.secret)) {
            sealedRow = &b;
            break;
        }
    }
    auto box = loadSecretKey(keyFile, sealedRow == nullptr);
    if (!box) {
        if (sealedRow != nullptr) {
            return R::failure(
                box.code(),
                box.error() + " (the database holds sealed secrets: restore the key file)");
        }
        return box;
    }
    // This runs before the first write: sealing the plain rows under a wrong key would leave the
    // database split between two keys.
    if (sealedRow != nullptr && !box->open(sealedRow->phone, sealedRow->secret)) {
        return R::failure(Errc::WrongKey,
                          "the secret key file " + keyFile.string() +
                              " does not open the stored secrets: it is not the key they were "
                              "sealed with");
    }
    std::size_t sealedNow = 0;
    for (const auto& b : rows.value()) {
        if (SecretBox::isSealed(b.secret)) {
            continue;
        }
        const auto sealed = box->seal(b.phone, b.secret);
        if (!sealed) {
            return R::failure(Errc::NoRandom, "no random source to seal the stored secrets");
        }
        // The value read above is passed as the expected old one, and only rows reported as
        // replaced count.
        const auto replaced = store.replaceSecret(b.phone, b.secret, *sealed);
        if (!replaced) {
            return R::failure(replaced.code(), replaced.error());
        }
        if (replaced.value()) {
            ++sealedNow;
        }
    }
    if (sealedNow > 0) {
        logf("sealed %zu binding secrets stored before sealing", sealedNow);
    }
    const auto codes = sealPendingCodes(*box, store);
    if (!codes) {
        return R::failure(codes.code(), codes.error());
    }
    // Only a run that sealed something scrubs. A failed scrub is logged and start-up goes on,
    // since the rows themselves are already sealed.
    if (sealedNow + codes.value() > 0) {
        // The plain values are gone from the rows, not yet from the files' older pages.
        if (const Status scrubbed = store.scrub(); !scrubbed) {
            logf("the database's files may still hold the values sealed now: %s",
                 scrubbed.error().c_str());
        }
    }
    return box;
}

}  // namespace zel::server
