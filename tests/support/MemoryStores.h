#pragma once
// The preferences and the credential store in memory, with switches that make them fail.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/CredentialStore.h"
#include "platform/Preferences.h"

namespace zel {

class MemoryPreferences final : public Preferences {
public:
    using Value = std::variant<std::string, std::int64_t>;
    std::optional<std::string> getString(const std::string& key) const override;
    std::optional<std::int64_t> getInteger(const std::string& key) const override;
    bool contains(const std::string& key) const override;
    Status setString(const std::string& key, const std::string& value) override;
    Status setInteger(const std::string& key, std::int64_t value) override;
    Status remove(const std::string& key) override;

    std::map<std::string, Value> values;
    bool failWrites = false;  // makes every write fail, as a full disk would
};

class MemoryCredentialStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> find(const std::string& name) override;
    Status store(const std::string& name, const std::string& value) override;

    std::map<std::string, std::string> items;
    bool failReads = false;
    bool failWrites = false;
};

}  // namespace zel
