#include "platform/CredentialStore.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/FileIo.h"
#include "platform/Log.h"
#include "platform/Preferences.h"
#include "platform/Settings.h"

namespace zel {

namespace {

using nlohmann::json;

// The stored object, or why there is none. A file that is not a JSON object is an error here,
// never "no item": it may be the only copy of the token's secret.
// `unreadable` tells a file that could not be read from one that was read and is not an object.
Result<json> loadCredentials(const std::filesystem::path& file, bool* unreadable = nullptr) {
    const Result<std::string> read = fileio::readWhole(file, fileio::kStoredFileLimits);
    if (!read && read.code() == Errc::NotFound) {
        return json::object();
    }
    if (!read) {
        if (unreadable != nullptr) {
            *unreadable = true;
        }
        return Result<json>::failure(
            read.code(), "cannot read " + file.filename().string() + ": " + read.error());
    }
    json parsed = json::parse(*read, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return Result<json>::failure(Errc::Corrupt,
                                     file.filename().string() + " is not a JSON object");
    }
    return parsed;
}

// A credentials.json that others may read (a copy restored with the wrong mode) is made 0600
// before it is read again: it holds the token's whole secret.
void narrowMode(const std::filesystem::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) {
        return;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (::chmod(file.c_str(), 0600) != 0) {
        logLine(file.filename().string() + " can be read by other users (mode " + mode +
                ") and could not be made 0600");
        return;
    }
    logLine(file.filename().string() + " could be read by other users (mode " + mode +
            "); made 0600");
}

}  // namespace

FileCredentialStore::FileCredentialStore(std::filesystem::path file) : file_(std::move(file)) {}

Result<std::optional<std::string>> FileCredentialStore::find(const std::string& name) {
    using R = Result<std::optional<std::string>>;
    narrowMode(file_);
    Result<json> object = loadCredentials(file_);
    if (!object) {
        logLine(object.error());
        return R::failure(object.code(), object.error());
    }
    auto it = object->find(name);
    if (it == object->end()) {
        return std::optional<std::string>();
    }
    if (!it->is_string()) {
        std::string error = file_.filename().string() + ": the item is not a text";
        logLine(error);
        return R::failure(Errc::Corrupt, error);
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
            return Status::failure(loaded.code(), loaded.error());
        }
        // Not a JSON object: keep it for recovery, then start afresh.
        Result<std::string> aside = fileio::keepAside(file_);
        if (!aside) {
            logLine(loaded.error() + "; " + aside.error());
            return Status::failure(loaded.code(), loaded.error());
        }
        logLine(loaded.error() + "; kept aside as " + aside.value());
    }
    object[name] = value;
    return fileio::replaceWithJson(file_, object);
}

bool sessionBusConfigured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/') {
        return false;
    }
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

const char* credentialBackendName(CredentialBackend backend) {
    switch (backend) {
        case CredentialBackend::SecretService:
            return "secret-service";
        case CredentialBackend::File:
            return "file";
        case CredentialBackend::Auto:
            break;
    }
    return "auto";
}

HomeCredentialStore::HomeCredentialStore(CredentialBackend setting, const Preferences& preferences,
                                         std::filesystem::path file, Factory secretService,
                                         std::function<bool()> sessionBus)
    : setting_(setting),
      preferences_(preferences),
      file_(std::move(file)),
      makeSecretService_(std::move(secretService)),
      sessionBus_(std::move(sessionBus)) {}

HomeCredentialStore::~HomeCredentialStore() = default;

CredentialStore& HomeCredentialStore::backend(CredentialBackend which) {
    if (which == CredentialBackend::File) {
        if (!fileStore_) {
            fileStore_ = std::make_unique<FileCredentialStore>(file_);
        }
        return *fileStore_;
    }
    if (!secretStore_) {
        // Connects on its first call, not here.
        secretStore_ = makeSecretService_();
    }
    return *secretStore_;
}

CredentialBackend HomeCredentialStore::forNewItem() {
    if (setting_ != CredentialBackend::Auto) {
        return setting_;
    }
    if (chosen_) {
        return *chosen_;
    }
    if (!sessionBus_()) {
        logLine("credential store: credentials.json in the token home (no session bus)");
        chosen_ = CredentialBackend::File;
        return *chosen_;
    }
    // A lookup tells whether the bus offers the Secret Service: an answer, item or not, does.
    Result<std::optional<std::string>> probe =
        backend(CredentialBackend::SecretService).find(kCredentialPlaceKey);
    if (probe) {
        logLine("credential store: the Secret Service");
        chosen_ = CredentialBackend::SecretService;
    } else {
        logLine(
            "credential store: credentials.json in the token home (the session bus offers "
            "no Secret Service: " +
            probe.error() + ")");
        chosen_ = CredentialBackend::File;
    }
    return *chosen_;
}

Result<std::optional<std::string>> HomeCredentialStore::find(const std::string& name) {
    if (std::optional<std::string> place = preferences_.getString(kCredentialPlaceKey)) {
        if (*place == credentialBackendName(CredentialBackend::File)) {
            return backend(CredentialBackend::File).find(name);
        }
        if (*place == credentialBackendName(CredentialBackend::SecretService)) {
            return backend(CredentialBackend::SecretService).find(name);
        }
        const std::string error =
            "the preferences record an unknown credential store '" + printableText(*place) + "'";
        logLine(error);
        return Result<std::optional<std::string>>::failure(Errc::Corrupt, error);
    }
    if (setting_ == CredentialBackend::File) {
        return backend(CredentialBackend::File).find(name);
    }
    if (setting_ == CredentialBackend::Auto) {
        // No record: the file holds the item only if an earlier `file` setting put it there.
        Result<std::optional<std::string>> inFile = backend(CredentialBackend::File).find(name);
        if (!inFile || inFile.value()) {
            return inFile;
        }
    }
    return backend(CredentialBackend::SecretService).find(name);
}

Status HomeCredentialStore::store(const std::string& name, const std::string& value) {
    const CredentialBackend target = forNewItem();
    Status stored = backend(target).store(name, value);
    if (!stored && setting_ == CredentialBackend::Auto &&
        target == CredentialBackend::SecretService) {
        // A service that answers but cannot keep the item (no default keyring, locked with no
        // prompt to open it, a refusal): `auto` gives the item the home's file instead, for the
        // rest of the process; the record beside the binding says where it went.
        logLine(
            "credential store: credentials.json in the token home (the Secret Service "
            "cannot store: " +
            stored.error() + ")");
        chosen_ = CredentialBackend::File;
        Status inFile = backend(CredentialBackend::File).store(name, value);
        if (inFile) {
            lastStoredIn_ = credentialBackendName(CredentialBackend::File);
        }
        return inFile;
    }
    if (stored) {
        lastStoredIn_ = credentialBackendName(target);
    }
    return stored;
}

std::unique_ptr<CredentialStore> makeCredentialStore(const Settings& settings,
                                                     const std::filesystem::path& home,
                                                     const Preferences& preferences) {
    const int timeoutMs = settings.credentialTimeoutMs;
    return std::make_unique<HomeCredentialStore>(
        settings.credentialStore, preferences, home / "credentials.json",
        [timeoutMs] { return makeSecretServiceStore(timeoutMs); });
}

}  // namespace zel
