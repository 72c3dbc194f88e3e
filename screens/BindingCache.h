#pragma once
// The binding the password screen shows (phone number, verification code, persisted clock
// offset), kept in memory so that a tick reads no file and calls no credential store. It is
// read when it may have changed: when the screen loads or appears, after a calibration, and
// when a look at the stores' files (taken on the face's worker every few ticks) sees them changed
// by another process. A read that failed (a locked keyring) is retried on every look.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire/Word.h"

namespace zel {

struct Binding {
    std::string phone;
    // The verification code; nullopt when the credential store could not be read, or when it
    // has no code for the bound phone (then secretLost).
    std::optional<std::string> verificationCode;
    bool secretLost = false;
    Word offset = 0;

    bool operator==(const Binding&) const = default;
};

class BindingCache {
public:
    // `changed` is told on the main thread after every read that changed the binding.
    explicit BindingCache(std::function<void()> changed);

    // The binding last read; nullopt until the first read is complete.
    const std::optional<Binding>& binding() const { return binding_; }
    // Counts the reads that changed the binding.
    std::uint64_t version() const { return version_; }

    // Reads the binding again through the face's worker (at once on a face without a window);
    // `then` runs on the main thread once the new binding is in place (not when the cache is
    // gone by then).
    void refresh(std::function<void()> then = {});
    // A look whether the binding may have changed: the status (inode, size, time) of the watched
    // files differs from the last look, or the last read failed; if so, a refresh. After a change
    // one more refresh follows on the next look, so that a writer that changes the two stores
    // one after the other is seen whole. At most one look at a time.
    void checkForChange();

    // The files of the process whose change means another process may have changed the binding
    // (the token home's preferences.json and credentials.json); none by default. Main thread.
    static void watchFiles(std::vector<std::filesystem::path> files);
    static const std::vector<std::filesystem::path>& watchedFiles();

    // The binding as the token store holds it now (any thread: blocks on the stores).
    static Binding read();

private:
    struct Snapshot {
        std::string status;  // of the watched files, taken before the read
        Binding binding;
    };
    void install(const Snapshot& snapshot);
    static std::string statusOf(const std::vector<std::filesystem::path>& files);

    std::function<void()> changed_;
    std::optional<Binding> binding_;
    std::uint64_t version_ = 0;
    std::optional<std::string> lastStatus_;
    bool looking_ = false;
    bool settle_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zel
