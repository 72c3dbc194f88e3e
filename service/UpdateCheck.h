#pragma once
// The decision of the update check over the store's lookup answer.
#include <optional>
#include <string>

namespace zel {

// The store version text of a lookup answer: the "version" text of the first element of
// "results", when the body is a JSON object whose "resultCount" (a number or decimal text) is
// not 0. std::nullopt otherwise.
std::optional<std::string> storeVersionFromLookup(const std::string& body);

// True exactly when the store lists a version text that differs from `localVersion`.
bool isOtherVersion(const std::string& localVersion, const std::optional<std::string>& store);

// The project version (the local version text).
const char* localVersion();

}  // namespace zel
