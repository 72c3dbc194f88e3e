/*
 * Gives the harnesses one lazily made scratch folder per process, a way to empty it between
 * inputs, and a silent log. The folder goes when the static Scratch is destroyed at normal exit; a
 * failed check aborts, which runs no destructors.
 */
#include <stdlib.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

#include "fuzz/FuzzCheck.h"
#include "platform/Log.h"

namespace zel::fuzz {

namespace {

std::filesystem::path makeScratch() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    // mkdtemp overwrites the six X in place, so the string must be writable and afterwards holds
    // the real folder's path.
    std::string pattern = (base / "zelfuzz-XXXXXX").string();
    ZEL_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    return pattern;
}

struct Scratch {
    std::filesystem::path path = makeScratch();
    pid_t owner = ::getpid();
    ~Scratch() {
        // Forked children (none today) must not remove their parent's folder.
        if (::getpid() == owner) {
            // The error_code overload keeps a failed removal from throwing out of the destructor.
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

}  // namespace

const std::filesystem::path& scratchFolder() {
    static Scratch scratch;
    return scratch.path;
}

void clearScratch() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scratchFolder(), ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
}

void quietLog() {
    setLogSink([](std::string_view) {});
}

}  // namespace zel::fuzz
