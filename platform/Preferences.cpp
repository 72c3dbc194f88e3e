#include "platform/Preferences.h"

#include <sys/stat.h>

#include <ctime>
#include <mutex>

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

struct JsonFilePreferences::Parsed {
    // Which file, and whether it changed: what a replace (another inode) or a write in place (size
    // or change times) alters.
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::timespec modified{};
        std::timespec changed{};

        static FileIdentity of(const struct stat& st) {
            return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
        }
        bool operator==(const FileIdentity& other) const {
            auto same = [](const std::timespec& a, const std::timespec& b) {
                return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
            };
            return device == other.device && inode == other.inode && size == other.size &&
                   same(modified, other.modified) && same(changed, other.changed);
        }
    };

    json object = json::object();
    FileIdentity identity;
};

struct JsonFilePreferences::Cache {
    std::mutex mutex;
    std::shared_ptr<const Parsed> parsed;  // null: nothing to reuse
};

JsonFilePreferences::JsonFilePreferences(std::filesystem::path file)
    : file_(std::move(file)), cache_(std::make_unique<Cache>()) {}
JsonFilePreferences::~JsonFilePreferences() = default;
JsonFilePreferences::JsonFilePreferences(JsonFilePreferences&&) noexcept = default;
JsonFilePreferences& JsonFilePreferences::operator=(JsonFilePreferences&&) noexcept = default;

std::shared_ptr<const JsonFilePreferences::Parsed> JsonFilePreferences::parsed() const {
    struct stat st {};
    const bool present = ::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const Parsed::FileIdentity identity =
        present ? Parsed::FileIdentity::of(st) : Parsed::FileIdentity{};
    if (present) {
        const std::lock_guard<std::mutex> lock(cache_->mutex);
        if (cache_->parsed && cache_->parsed->identity == identity) {
            return cache_->parsed;
        }
    }
    auto fresh = std::make_shared<Parsed>();
    fresh->identity = identity;
    // A file that cannot be read reads as empty here (its failure is logged); only a write
    // must refuse it.
    const Status loaded = loadObject(file_, fresh->object);
    // A write in the same tick of the file system's clock as this read could leave the times
    // as they were: a file changed that recently is read again next time.
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const bool settled = now.tv_sec - st.st_mtim.tv_sec > 2;
    const std::lock_guard<std::mutex> lock(cache_->mutex);
    cache_->parsed.reset();
    if (present && loaded && settled) {
        cache_->parsed = fresh;
    }
    return fresh;
}

std::optional<std::string> JsonFilePreferences::getString(const std::string& key) const {
    const auto current = parsed();
    auto it = current->object.find(key);
    if (it == current->object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::int64_t> JsonFilePreferences::getInteger(const std::string& key) const {
    const auto current = parsed();
    auto it = current->object.find(key);
    if (it == current->object.end()) {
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
    return parsed()->object.contains(key);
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
