/*
 * Takes raw request targets apart and checks their pieces. A target is first split at "?", then
 * the path is cut at the activation prefix and the first comma, and the query is cut at "&" and
 * "=". Percent escapes are decoded last and just in the phone segment, so an escaped separator
 * cannot change how the target is split. The functions share no state.
 */
#include "server/RequestTarget.h"

#include "server/PhoneText.h"

#include <algorithm>

namespace zel::server {

namespace {

// The limit is inclusive: a value of 128 bytes passes, 129 are refused.
constexpr std::size_t kMaxFieldBytes = 128;

// Returns -1 for anything but a hex digit, which percentDecode tests before it combines the two
// halves.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The code stays text, so leading zeros count: "001234" is valid, "1234" is not.
bool isSixDigits(std::string_view text) {
    return text.size() == 6 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool isPrintableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x21 && byte <= 0x7E;
    });
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist: for "%41" at i = 0, 2 >= 3 is false and decoding goes on; for
        // "%4", 2 >= 2 stops it.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // "%2B" gives 2 * 16 + 11 = 43, a "+". The result may be any byte, including zero or a
        // control character.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

Result<QueryItems> parseQuery(std::string_view query) {
    QueryItems items;
    std::size_t start = 0;
    // The bound includes size(), where substr is still valid and gives an empty item, as after a
    // trailing "&". The last item sets `start` to size() + 1, which ends the loop.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        const std::string_view item = query.substr(start, end - start);
        if (!item.empty()) {
            // The split is at the first "=", so "k=ab==" keeps the value "ab==". Without one, `eq`
            // is npos and the whole item is the key.
            const auto eq = item.find('=');
            const std::string_view key = item.substr(0, eq);
            const std::string_view value =
                eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
            items.emplace_back(std::string(key), std::string(value));
        }
        start = end + 1;
    }
    return items;
}

// Both parts are views into `target`, which must outlive them.
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return {target, {}};
    }
    return {target.substr(0, question), target.substr(question + 1)};
}

Result<ActivationTarget> parseActivationTarget(std::string_view target) {
    using R = Result<ActivationTarget>;
    const auto [path, query] = splitTarget(target);
    // Asked of the target itself, because splitTarget gives the same empty query for "/p" and
    // "/p?", and a code request may not even have the bare "?".
    const bool hasQuery = target.find('?') != std::string_view::npos;
    if (path.substr(0, kActivationPrefix.size()) != kActivationPrefix) {
        return R::failure(Errc::BadRequest, "not an activation path");
    }
    const std::string_view rest = path.substr(kActivationPrefix.size());
    ActivationTarget parsed;

    // The comma decides the kind of request. It is sought before decoding, so "%2C" inside the
    // phone does not count.
    const auto comma = rest.find(',');
    std::string_view phonePart;
    if (comma == std::string_view::npos) {
        if (hasQuery || rest.find('/') != std::string_view::npos) {
            return R::failure(Errc::BadRequest, "a code request has one path segment and no query");
        }
        parsed.kind = ActivationKind::CodeRequest;
        phonePart = rest;
    } else {
        parsed.kind = ActivationKind::Activation;
        phonePart = rest.substr(0, comma);
        std::string_view codePart = rest.substr(comma + 1);
        if (codePart.empty() || codePart.back() != '/') {
            return R::failure(Errc::BadRequest, "an activation path ends in \"/\"");
        }
        codePart.remove_suffix(1);
        if (!isSixDigits(codePart)) {
            return R::failure(Errc::BadRequest, "the activation code is not six digits");
        }
        parsed.code = std::string(codePart);
        // A raw "/" is refused here, while an escaped "%2F" passes and is decoded below.
        if (phonePart.find('/') != std::string_view::npos) {
            return R::failure(Errc::BadRequest, "the phone segment holds a \"/\"");
        }
        auto items = parseQuery(query);
        if (!items) {
            return R::failure(items.code(), items.error());
        }
        struct Field {
            std::string_view key;
            std::string* value;
            bool seen;
        };
        // The table points into `parsed`, so each accepted value is written straight to its
        // member. A field missing from the query stays empty.
        Field fields[] = {{"device", &parsed.device, false},
                          {"platform", &parsed.platform, false},
                          {"model", &parsed.model, false},
                          {"version", &parsed.version, false}};
        // Keys outside the table are skipped without an error, and may repeat.
        for (const auto& [key, value] : items.value()) {
            for (auto& field : fields) {
                if (key != field.key) {
                    continue;
                }
                // The flag is needed because a value may be empty: "device=&device=x" is still a
                // repeat.
                if (field.seen) {
                    return R::failure(Errc::BadRequest, "repeated query key");
                }
                if (value.size() > kMaxFieldBytes) {
                    return R::failure(Errc::BadRequest, "query value too long");
                }
                if (!isPlainText(value)) {
                    return R::failure(Errc::BadRequest,
                                      "a query value is not UTF-8 text without control characters");
                }
                field.seen = true;
                *field.value = value;
            }
        }
    }
    auto phone = percentDecode(phonePart);
    if (!phone) {
        return R::failure(Errc::BadRequest, "bad percent escape in the phone segment");
    }
    if (phone->empty()) {
        return R::failure(Errc::BadRequest, "empty phone segment");
    }
    parsed.encryptedPhone = std::move(*phone);
    return parsed;
}

// std::nullopt covers both an absent and a repeated key; a key present without a value gives an
// empty string. The value is returned as sent, not decoded.
std::optional<std::string> queryValue(std::string_view target, std::string_view key) {
    const auto items = parseQuery(splitTarget(target).second);
    if (!items) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (const auto& [k, v] : items.value()) {
        if (k == key) {
            if (found) {
                return std::nullopt;
            }
            found = v;
        }
    }
    return found;
}

}  // namespace zel::server
