#include "platform/Preferences.h"

#include <nlohmann/json.hpp>

#include "platform/FileIo.h"
#include "platform/Log.h"

namespace zel {

namespace {

using nlohmann::json;

enum class Loaded { Ok, Unreadable };

// Reads the preferences object. A file that is not a JSON object is moved aside and reads as
// empty; a file that cannot be read at all is Unreadable and must not be replaced.
Loaded loadObject(const std::filesystem::path& file, json& object) {
    object = json::object();
    fileio::FileText read = fileio::readWhole(file, fileio::kStoredFileLimits);
    if (read.state == fileio::ReadState::Missing) {
        return Loaded::Ok;
    }
    if (read.state == fileio::ReadState::Error) {
        logLine("cannot read " + file.filename().string() + ": " + read.error);
        return Loaded::Unreadable;
    }
    json parsed = json::parse(read.text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        object = std::move(parsed);
        return Loaded::Ok;
    }
    Result<std::string> aside = fileio::keepAside(file);
    if (!aside) {
        // It stays where it is; replacing it would lose what it holds.
        logLine(file.filename().string() + " is not a JSON object; " + aside.error());
        return Loaded::Unreadable;
    }
    logLine(file.filename().string() + " is not a JSON object; kept aside as " + aside.value());
    return Loaded::Ok;
}

template <typename Change>
Status modify(const std::filesystem::path& file, Change change) {
    json object;
    if (loadObject(file, object) != Loaded::Ok) {
        return Status::failure("cannot read " + file.filename().string() +
                               "; it was left as it was");
    }
    change(object);
    return fileio::replaceWithJson(file, object);
}

}  // namespace

JsonFilePreferences::JsonFilePreferences(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<std::string> JsonFilePreferences::getString(const std::string& key) const {
    json object;
    loadObject(file_, object);
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::int64_t> JsonFilePreferences::getInteger(const std::string& key) const {
    json object;
    loadObject(file_, object);
    auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) {
        return it->get<std::int64_t>();
    }
    return std::nullopt;
}

bool JsonFilePreferences::contains(const std::string& key) const {
    json object;
    loadObject(file_, object);
    return object.contains(key);
}

Status JsonFilePreferences::setString(const std::string& key, const std::string& value) {
    return modify(file_, [&](json& object) { object[key] = value; });
}

Status JsonFilePreferences::setInteger(const std::string& key, std::int64_t value) {
    return modify(file_, [&](json& object) { object[key] = value; });
}

Status JsonFilePreferences::remove(const std::string& key) {
    return modify(file_, [&](json& object) { object.erase(key); });
}

Status JsonFilePreferences::apply(const PreferenceEdit& edit) {
    return modify(file_, [&](json& object) {
        for (const auto& [key, value] : edit.strings) {
            object[key] = value;
        }
        for (const std::string& key : edit.removed) {
            object.erase(key);
        }
    });
}

Status Preferences::apply(const PreferenceEdit& edit) {
    for (const auto& [key, value] : edit.strings) {
        if (Status s = setString(key, value); !s) {
            return s;
        }
    }
    for (const std::string& key : edit.removed) {
        if (Status s = remove(key); !s) {
            return s;
        }
    }
    return Status::success();
}

}  // namespace zel
