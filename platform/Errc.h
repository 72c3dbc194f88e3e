#pragma once
// The kinds of failure the token, its command line and the reference service meet. A failure
// carries one of these beside its detail text (platform/Result.h): callers and tests decide on
// the kind, people read the text. Each kind has a stable name ("store-locked") for logs and
// test output; the table below must name every value, or the build stops.
#include <array>
#include <cstddef>
#include <iosfwd>
#include <string_view>
#include <utility>

namespace zel {

enum class Errc {
    None,  // the code of a success, never of a failure

    // Files
    NotFound,          // no such file, folder, item or program
    NotRegularFile,    // a folder, a device, or a symbolic link where none is followed
    TooLarge,          // a file or an answer past its limit
    FileIo,            // the file system refused a read, write, create or rename
    NotDurable,        // written and renamed, but the folder's sync failed: a power cut may undo it
    PermissionDenied,  // the mode of a file forbids the access, or is wider than a secret allows
    Corrupt,           // the content is there but not what was stored (not JSON, not an object)
    BadText,           // a text that cannot be written as it is (not UTF-8)

    // Settings
    BadSetting,  // a setting's value, a settings file line or a key file does not parse

    // The credential store
    StoreUnavailable,  // no session bus, no Secret Service, no default keyring
    StoreLocked,       // the keyring is locked
    StoreRefused,      // the store answered the request with an error
    LostSecret,        // a phone is bound, but its store holds no verification code for it

    // HTTP and the service's answers
    MalformedUrl,  // the URL cannot be parsed; nothing was sent
    Connect,       // refused, unreachable, name not resolved
    Timeout,       // no answer within the time allowed
    Transfer,      // the answer broke off or was not HTTP
    Tls,           // the TLS handshake failed or the peer's certificate was not accepted
    BadStatus,     // an HTTP answer with a status the request does not accept
    BadAnswer,     // an answer whose content cannot be used

    // Cryptography
    CryptoFailed,  // the cipher library reported an error
    NoRandom,      // the operating system's random source did not deliver
    WrongKey,      // sealed data that does not open under the key given

    // The reference service
    BadRequest,          // a request target or phone segment that is not understood
    Database,            // the database refused, lost its connection or is damaged
    Gateway,             // the SMS gateway (outbox, webhook) did not take the message
    AddressUnavailable,  // the listening address cannot be bound

    // The program's own parts
    NoModule,  // a module of the program (the HTTP client, the Secret Service store) cannot load

    // Processes
    NoDisplay,     // a clipboard needs a display, and there is none
    System,        // an operating-system call (pipe, spawn) failed
    HelperFailed,  // a helper process started but did not do its part

    End,  // not a code: one past the last, so that the table below can be checked
};

namespace detail {
inline constexpr std::array kErrcNames = {
    std::pair{Errc::None, "none"},
    std::pair{Errc::NotFound, "not-found"},
    std::pair{Errc::NotRegularFile, "not-regular-file"},
    std::pair{Errc::TooLarge, "too-large"},
    std::pair{Errc::FileIo, "file-io"},
    std::pair{Errc::NotDurable, "not-durable"},
    std::pair{Errc::PermissionDenied, "permission-denied"},
    std::pair{Errc::Corrupt, "corrupt"},
    std::pair{Errc::BadText, "bad-text"},
    std::pair{Errc::BadSetting, "bad-setting"},
    std::pair{Errc::StoreUnavailable, "store-unavailable"},
    std::pair{Errc::StoreLocked, "store-locked"},
    std::pair{Errc::StoreRefused, "store-refused"},
    std::pair{Errc::LostSecret, "lost-secret"},
    std::pair{Errc::MalformedUrl, "malformed-url"},
    std::pair{Errc::Connect, "connect"},
    std::pair{Errc::Timeout, "timeout"},
    std::pair{Errc::Transfer, "transfer"},
    std::pair{Errc::Tls, "tls"},
    std::pair{Errc::BadStatus, "bad-status"},
    std::pair{Errc::BadAnswer, "bad-answer"},
    std::pair{Errc::CryptoFailed, "crypto-failed"},
    std::pair{Errc::NoRandom, "no-random"},
    std::pair{Errc::WrongKey, "wrong-key"},
    std::pair{Errc::BadRequest, "bad-request"},
    std::pair{Errc::Database, "database"},
    std::pair{Errc::Gateway, "gateway"},
    std::pair{Errc::AddressUnavailable, "address-unavailable"},
    std::pair{Errc::NoModule, "no-module"},
    std::pair{Errc::NoDisplay, "no-display"},
    std::pair{Errc::System, "system"},
    std::pair{Errc::HelperFailed, "helper-failed"},
};

// Row i names value i, and there is a row for every value before End: a value added without a
// row, or rows out of order, stop the build here.
constexpr bool namesInOrder() {
    for (std::size_t i = 0; i < kErrcNames.size(); ++i) {
        if (static_cast<std::size_t>(kErrcNames[i].first) != i || kErrcNames[i].second == nullptr ||
            kErrcNames[i].second[0] == '\0') {
            return false;
        }
    }
    return true;
}
static_assert(namesInOrder(), "every Errc value needs its row in kErrcNames, in order");
static_assert(kErrcNames.size() == static_cast<std::size_t>(Errc::End),
              "a new Errc value needs its row in kErrcNames");
}  // namespace detail

// Every value, in order, for code that walks them.
inline constexpr std::size_t kErrcCount = detail::kErrcNames.size();
constexpr Errc errcAt(std::size_t index) {
    return detail::kErrcNames[index].first;
}

// The stable name of `code`: lower case words joined by "-".
constexpr std::string_view toString(Errc code) {
    const auto index = static_cast<std::size_t>(code);
    return index < kErrcCount ? std::string_view(detail::kErrcNames[index].second)
                              : std::string_view("unknown");
}

// For test output: a failed assertion prints the name.
void PrintTo(Errc code, std::ostream* out);

}  // namespace zel
