/*
 * Reads a store's JSON lookup answer and decides which page link an update prompt may open.
 * storeListingFromLookup takes the version and link from the first result, and updatePageLink then
 * turns that listing into a link or a failure. A link passes two stages: isOpenablePageLink checks
 * its form while the answer is read, and the host comparison runs when the link is asked for. The
 * functions share no state, so what the first stage found travels in the listing.
 */
#include "wire/UpdateCheck.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/Settings.h"

namespace zel {

namespace {

// Whether "resultCount" holds a value other than 0: a number, or a text of decimal digits with
// an optional sign. A missing member or any other kind counts as 0.
bool hasResults(const nlohmann::json& count) {
    if (count.is_number_integer()) {
        return count.get<std::int64_t>() != 0;
    }
    if (count.is_number_unsigned()) {
        return count.get<std::uint64_t>() != 0;
    }
    if (count.is_number_float()) {
        const double value = count.get<double>();
        // 0.5 counts as no results, -1.5 as some.
        return value >= 1.0 || value <= -1.0;  // its integer part
    }
    if (count.is_string()) {
        const auto& text = count.get_ref<const std::string&>();
        std::size_t at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
        // An empty text or a lone sign has no digits and counts as 0.
        if (at == text.size()) {
            return false;
        }
        bool nonZero = false;
        for (; at < text.size(); ++at) {
            if (text[at] < '0' || text[at] > '9') {
                return false;
            }
            // The scan goes on after a nonzero digit because a later non-digit still voids the
            // text: "12" and "007" count, "-0" and "1x" do not. Nothing is converted to a number,
            // so a long text cannot overflow.
            nonZero = nonZero || text[at] != '0';
        }
        return nonZero;
    }
    return false;
}

}  // namespace

std::optional<std::string> storeVersionFromLookup(const std::string& body) {
    std::optional<StoreListing> listing = storeListingFromLookup(body);
    if (!listing) {
        return std::nullopt;
    }
    // A refused link does not matter here; the version is still returned.
    return std::move(listing->version);
}

std::optional<StoreListing> storeListingFromLookup(const std::string& body) {
    // With exceptions turned off, malformed text comes back as a discarded value instead of
    // throwing.
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        return std::nullopt;
    }
    const auto count = answer.find("resultCount");
    if (count == answer.end() || !hasResults(*count)) {
        return std::nullopt;
    }
    const auto results = answer.find("results");
    if (results == answer.end() || !results->is_array() || results->empty()) {
        return std::nullopt;
    }
    const nlohmann::json& first = results->front();
    if (!first.is_object()) {
        return std::nullopt;
    }
    const auto version = first.find("version");
    if (version == first.end() || !version->is_string()) {
        return std::nullopt;
    }
    // The version is required, the link is not. A missing or non-text link leaves trackViewUrl
    // empty, while one that fails the check also sets refusedLink, so that updatePageLink can tell
    // the two apart.
    StoreListing listing{version->get<std::string>(), std::nullopt};
    const auto link = first.find("trackViewUrl");
    if (link != first.end() && link->is_string()) {
        if (isOpenablePageLink(link->get_ref<const std::string&>())) {
            listing.trackViewUrl = link->get<std::string>();
        } else {
            listing.refusedLink = true;
        }
    }
    return listing;
}

bool isOpenablePageLink(const std::string& link) {
    if (link.size() > kMaxPageLinkBytes) {
        return false;
    }
    std::size_t host = 0;
    if (link.rfind("https://", 0) == 0) {
        host = 8;
    } else if (link.rfind("http://", 0) == 0) {
        host = 7;
    } else {
        return false;
    }
    if (host == link.size() || link[host] == '/') {
        return false;  // no host
    }
    for (const char c : link) {
        // Refuses spaces, control characters and every non-ASCII byte. Where char is signed such
        // bytes are negative and meet the first test, otherwise the second.
        if (c <= ' ' || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

// Built from the settings alone; isOpenablePageLink would refuse its scheme.
std::string storePageLink(const Settings& settings) {
    return "itms-apps://" + settings.storeHost +
           "/WebObjects/MZStore.woa/wa/viewSoftware?id=" + settings.storeId;
}

std::string hostOfAddress(std::string_view address) {
    for (std::string_view scheme : {"https://", "http://"}) {
        if (address.substr(0, scheme.size()) == scheme) {
            address.remove_prefix(scheme.size());
            break;
        }
    }
    address = address.substr(0, address.find_first_of("/?#"));
    if (const std::size_t at = address.rfind('@'); at != std::string_view::npos) {
        address.remove_prefix(at + 1);
    }
    if (!address.empty() && address.front() == '[') {
        // Keeps the colons of a bracketed address: "[::1]:80" gives "[::1]". Without a closing
        // bracket, npos + 1 wraps to 0 and the host is empty.
        address = address.substr(0, address.find(']') + 1);
    } else {
        address = address.substr(0, address.find(':'));
    }
    std::string host(address);
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return host;
}

Result<std::string> updatePageLink(const StoreListing& listing, const Settings& settings) {
    // Must come before the fallback below: a refused link leaves trackViewUrl empty and would
    // otherwise pass for a missing one.
    if (listing.refusedLink) {
        return Result<std::string>::failure(
            Errc::BadAnswer, "the store's page link is not an http(s) address; nothing was opened");
    }
    if (!listing.trackViewUrl) {
        return storePageLink(settings);
    }
    // A backslash before the path: browsers read it as the path's start (so the host is what
    // precedes it), other URL parsers as part of a user name (so the host is what follows the
    // "@"). Whichever host this check saw, the opener might see the other: nothing opens.
    const std::string_view link = *listing.trackViewUrl;
    const std::size_t scheme = link.find("://");
    const std::string_view rest = scheme == std::string_view::npos ? link : link.substr(scheme + 3);
    if (rest.substr(0, rest.find_first_of("/?#")).find('\\') != std::string_view::npos) {
        return Result<std::string>::failure(
            Errc::BadAnswer,
            "the store's page link has a backslash before its path; nothing was opened");
    }
    const std::string linkHost = hostOfAddress(*listing.trackViewUrl);
    const std::string storeHost = hostOfAddress(settings.storeHost);
    // The empty test keeps two empty hosts from matching. Hosts must be equal in full, so a
    // subdomain fails; scheme and port are not compared.
    if (linkHost.empty() || linkHost != storeHost) {
        return Result<std::string>::failure(
            Errc::BadAnswer, "the store's page link goes to " +
                                 (linkHost.empty() ? std::string("no host") : linkHost) +
                                 ", not to the store's host " + storeHost + "; nothing was opened");
    }
    return *listing.trackViewUrl;
}

// Tests for difference, not order: an older store version also gives true, and no store version
// gives false.
bool isOtherVersion(const std::string& localVersion, const std::optional<std::string>& store) {
    return store.has_value() && *store != localVersion;
}

const char* localVersion() {
    return ZEL_VERSION;
}

}  // namespace zel
