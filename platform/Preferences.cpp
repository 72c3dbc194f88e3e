/*
 * Keeps string and integer preferences in one JSON file with no copy in memory: a getter parses
 * the whole file again, and a write loads the object, changes it and replaces the file through
 * modify. Both sides share loadObject but treat its failure differently: a getter goes on with an
 * empty object, while modify stops before the replace. As a write starts from what it has just
 * loaded, writes to one file must follow one another.
 */
#include "platform/Preferences.h"

#include <nlohmann/json.hpp>

#include "platform/FileIo.h"
#include "platform/Log.h"

namespace zel {

namespace {

using nlohmann::json;

// Reads the preferences object. A file that is not a JSON object is moved aside and reads as
// empty; a file that cannot be read at all (or not be moved aside) is a failure, and must not be
// replaced.
Status loadObject(const std::filesystem::path& file, json& object) {
    // Set before any return, because a default json is null and erase on null throws, which remove
    // would hit when the file is missing.
    object = json::object();
    const Result<std::string> read = fileio::readWhole(file, fileio::kStoredFileLimits);
    if (!read && read.code() == Errc::NotFound) {
        return Status::success();
    }
    if (!read) {
        const std::string error = "cannot read " + file.filename().string() + ": " + read.error();
        logLine(error);
        return Status::failure(read.code(), error);
    }
    // With exceptions off, malformed text gives a discarded value; valid text such as [1] parses
    // but is no object, so both are moved aside.
    json parsed = json::parse(*read, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        object = std::move(parsed);
        return Status::success();
    }
    Result<std::string> aside = fileio::keepAside(file);
    if (!aside) {
        // It stays where it is; replacing it would lose what it holds.
        const std::string error =
            file.filename().string() + " is not a JSON object; " + aside.error();
        logLine(error);
        return Status::failure(Errc::Corrupt, error);
    }
    logLine(file.filename().string() + " is not a JSON object; kept aside as " + aside.value());
    // Success lets modify go on, so the next file holds just the new change.
    return Status::success();
}

template <typename Change>
Status modify(const std::filesystem::path& file, Change change) {
    json object;
    if (const Status loaded = loadObject(file, object); !loaded) {
        return Status::failure(
            loaded.code(), "cannot read " + file.filename().string() + "; it was left as it was");
    }
    change(object);
    return fileio::replaceWithJson(file, object);
}

}  // namespace

JsonFilePreferences::JsonFilePreferences(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<std::string> JsonFilePreferences::getString(const std::string& key) const {
    json object;
    // A file that cannot be read reads as empty here (its failure is logged); only a write
    // must refuse it.
    static_cast<void>(loadObject(file_, object));
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::int64_t> JsonFilePreferences::getInteger(const std::string& key) const {
    json object;
    static_cast<void>(loadObject(file_, object));
    auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    // Must come before is_number_integer, which is also true for unsigned values. The parser
    // stores 5 as unsigned and -5 as signed; 9223372036854775808 is one above INT64_MAX and reads
    // as absent instead of turning negative.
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

// True for a value of any type, even null, so both getters may still return nothing for the key.
bool JsonFilePreferences::contains(const std::string& key) const {
    json object;
    static_cast<void>(loadObject(file_, object));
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
        // Removals run last, so a key in both lists ends up absent.
        for (const std::string& key : edit.removed) {
            object.erase(key);
        }
    });
}

// Nothing is rolled back: if the second of three changes fails, the first stays and the third is
// not tried.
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
