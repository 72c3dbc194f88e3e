/*
 * Keeps preferences and credentials in plain maps that a test can fill or inspect directly. Each
 * fallible operation looks at its failure switch before it touches the map, so a refused write
 * leaves the stored data as it was.
 */
#include "tests/support/MemoryStores.h"

namespace zel {

std::optional<std::string> MemoryPreferences::getString(const std::string& key) const {
    auto it = values.find(key);
    // A value of the other type reads as absent: after setInteger("k", 5), getString("k") gives
    // nullopt while contains("k") is true.
    if (it == values.end() || !std::holds_alternative<std::string>(it->second)) {
        return std::nullopt;
    }
    return std::get<std::string>(it->second);
}

std::optional<std::int64_t> MemoryPreferences::getInteger(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<std::int64_t>(it->second)) {
        return std::nullopt;
    }
    return std::get<std::int64_t>(it->second);
}

bool MemoryPreferences::contains(const std::string& key) const {
    return values.count(key) != 0;
}

Status MemoryPreferences::setString(const std::string& key, const std::string& value) {
    if (failWrites) {
        return Status::failure(Errc::FileIo, "preferences write refused");
    }
    // Replaces any earlier value, even one of the other type.
    values[key] = value;
    return Status::success();
}

Status MemoryPreferences::setInteger(const std::string& key, std::int64_t value) {
    if (failWrites) {
        return Status::failure(Errc::FileIo, "preferences write refused");
    }
    values[key] = value;
    return Status::success();
}

Status MemoryPreferences::remove(const std::string& key) {
    if (failWrites) {
        return Status::failure(Errc::FileIo, "preferences write refused");
    }
    // Erasing a key that is not there does nothing and still counts as success.
    values.erase(key);
    return Status::success();
}

Result<std::optional<std::string>> MemoryCredentialStore::find(const std::string& name) {
    // The caller can tell three outcomes apart: a failure when reads are refused, success holding
    // nullopt when the name is unknown, and success holding the value.
    if (failReads) {
        return Result<std::optional<std::string>>::failure(Errc::StoreRefused,
                                                           "credential store read refused");
    }
    auto it = items.find(name);
    if (it == items.end()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(it->second);
}

Status MemoryCredentialStore::store(const std::string& name, const std::string& value) {
    if (failWrites) {
        return Status::failure(Errc::StoreRefused, "credential store write refused");
    }
    items[name] = value;
    return Status::success();
}

}  // namespace zel
