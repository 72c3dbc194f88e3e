#include "platform/CredentialStore.h"

#include <nlohmann/json.hpp>

#include "platform/FileIo.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace zel {

namespace {

using nlohmann::json;

// The stored object, or why there is none. A file that is not a JSON object is an error here,
// never "no item": it may be the only copy of the token's secret.
// `unreadable` tells a file that could not be read from one that was read and is not an object.
Result<json> loadCredentials(const std::filesystem::path& file, bool* unreadable = nullptr) {
    fileio::FileText read = fileio::readWhole(file);
    if (read.state == fileio::ReadState::Missing) {
        return json::object();
    }
    if (read.state == fileio::ReadState::Error) {
        if (unreadable != nullptr) {
            *unreadable = true;
        }
        return Result<json>::failure("cannot read " + file.filename().string() + ": " + read.error);
    }
    json parsed = json::parse(read.text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return Result<json>::failure(file.filename().string() + " is not a JSON object");
    }
    return parsed;
}

}  // namespace

FileCredentialStore::FileCredentialStore(std::filesystem::path file) : file_(std::move(file)) {}

Result<std::optional<std::string>> FileCredentialStore::find(const std::string& name) {
    using R = Result<std::optional<std::string>>;
    Result<json> object = loadCredentials(file_);
    if (!object) {
        logLine(object.error());
        return R::failure(object.error());
    }
    auto it = object->find(name);
    if (it == object->end()) {
        return std::optional<std::string>();
    }
    if (!it->is_string()) {
        std::string error = file_.filename().string() + ": the item is not a text";
        logLine(error);
        return R::failure(error);
    }
    return std::optional<std::string>(it->get<std::string>());
}

Status FileCredentialStore::store(const std::string& name, const std::string& value) {
    bool unreadable = false;
    Result<json> loaded = loadCredentials(file_, &unreadable);
    json object = json::object();
    if (loaded) {
        object = std::move(loaded).value();
    } else {
        // Decided on the read that failed: a second read that happens to succeed must not turn
        // a passing read error into "not an object" and start the file afresh.
        if (unreadable) {
            // Unreadable: never replace what could not be read.
            logLine(loaded.error());
            return Status::failure(loaded.error());
        }
        // Not a JSON object: keep it for recovery, then start afresh.
        Result<std::string> aside = fileio::keepAside(file_);
        if (!aside) {
            logLine(loaded.error() + "; " + aside.error());
            return Status::failure(loaded.error());
        }
        logLine(loaded.error() + "; kept aside as " + aside.value());
    }
    object[name] = value;
    return fileio::replaceWithJson(file_, object);
}

Result<std::optional<std::string>> MemoryCredentialStore::find(const std::string& name) {
    if (failReads) {
        return Result<std::optional<std::string>>::failure("credential store read refused");
    }
    auto it = items.find(name);
    if (it == items.end()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(it->second);
}

Status MemoryCredentialStore::store(const std::string& name, const std::string& value) {
    if (failWrites) {
        return Status::failure("credential store write refused");
    }
    items[name] = value;
    return Status::success();
}

std::unique_ptr<CredentialStore> makeCredentialStore(const Settings& settings,
                                                     const std::filesystem::path& home) {
    if (settings.credentialStore == CredentialBackend::File) {
        return std::make_unique<FileCredentialStore>(home / "credentials.json");
    }
    return makeSecretServiceStore(settings.credentialTimeoutMs);
}

}  // namespace zel
