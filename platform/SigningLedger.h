#pragma once
// The last TimeStamp the token signed a request with. The service refuses a second request
// with the same TimeStamp and URL as a replay, so the token never signs two with one second:
// a request that would repeat the last stamp waits for the next second. The ledger is shared by
// every process on one token home (two `zeltoken send-code` in one second) through a small
// file under an exclusive lock; it holds the stamp only, never a URL or a signature.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/Result.h"

namespace zel {

class SigningLedger {
public:
    virtual ~SigningLedger() = default;
    // Runs `choose` with the stamp recorded last (nullopt: none) while no other user of the
    // ledger can, and records the stamp it returns. A failure says why nothing was recorded;
    // `choose` has run then only when the ledger was read.
    using Choose = std::function<std::string(const std::optional<std::string>& last)>;
    virtual Status record(const Choose& choose) = 0;
};

// The ledger of one process.
class MemorySigningLedger final : public SigningLedger {
public:
    Status record(const Choose& choose) override;

private:
    std::optional<std::string> last_;
};

// The ledger of a token home: `file` (mode 0600, created when missing), locked with flock
// while `choose` runs. A symbolic link or a content that is no stamp is read as no stamp
// recorded and replaced; a file of another kind is a failure. A lock another process holds
// longer than `lockWait` (one stopped while it held it) is a failure, not a wait without end.
class FileSigningLedger final : public SigningLedger {
public:
    explicit FileSigningLedger(std::filesystem::path file,
                               std::chrono::milliseconds lockWait = std::chrono::seconds(5))
        : file_(std::move(file)), lockWait_(lockWait) {}
    Status record(const Choose& choose) override;

private:
    std::filesystem::path file_;
    std::chrono::milliseconds lockWait_;
};

}  // namespace zel
