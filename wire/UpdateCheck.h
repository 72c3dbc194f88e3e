#pragma once
// The decision of the update check over the store's lookup answer.
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace zel {

struct Settings;

// What the lookup answer lists: the store version text and, when the entry has one that can be
// opened safely, its page link ("trackViewUrl").
struct StoreListing {
    std::string version;
    std::optional<std::string> trackViewUrl;
    // A "trackViewUrl" the answer held but that is not an openable page link (set only then).
    bool refusedLink = false;
};

// The listing of a lookup answer under the same rules as storeVersionFromLookup. A
// "trackViewUrl" is kept only when it is an http or https address of printable ASCII with no
// blank, at most kMaxPageLinkBytes long: the link goes to the desktop's handler, and an answer
// from the network must not choose another kind of handler (a file, a program's scheme).
std::optional<StoreListing> storeListingFromLookup(const std::string& body);
inline constexpr std::size_t kMaxPageLinkBytes = 2048;
bool isOpenablePageLink(const std::string& link);

// "itms-apps://" + store host + "/WebObjects/MZStore.woa/wa/viewSoftware?id=" + store id.
std::string storePageLink(const Settings& settings);
// The link that 更新 opens: storePageLink when the listing names no page; its trackViewUrl when
// that is an http(s) address on the store's own host (the host of `store_host`, any port, any
// case). The lookup answer may come over plain HTTP: whoever can change it must not choose the
// page opened under a prompt that names the store, so any other link is a failure that says
// why, and nothing is opened.
Result<std::string> updatePageLink(const StoreListing& listing, const Settings& settings);
// The host of an http(s) URL or of a host[:port] text: after the scheme and any user part,
// before the port, path, query or fragment; lower case, brackets of an IPv6 address kept.
std::string hostOfAddress(std::string_view address);

// The store version text of a lookup answer: the "version" text of the first element of
// "results", when the body is a JSON object whose "resultCount" (a number or decimal text) is
// not 0. std::nullopt otherwise.
std::optional<std::string> storeVersionFromLookup(const std::string& body);

// True exactly when the store lists a version text that differs from `localVersion`.
bool isOtherVersion(const std::string& localVersion, const std::optional<std::string>& store);

// The project version (the local version text).
const char* localVersion();

}  // namespace zel
