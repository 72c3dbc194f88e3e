#pragma once
// What every harness shares: a check that stops the run with a message (libFuzzer and the
// replay runner both treat the abort as a finding), and a private scratch folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#define ZEL_FUZZ_CHECK(condition)                                                              \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

namespace zel::fuzz {

// A folder of this process under /dev/shm (else the temporary folder), made on first use and
// removed at exit.
const std::filesystem::path& scratchFolder();

// Removes everything inside the scratch folder, keeping the folder.
void clearScratch();

// Silences the log for the rest of the run (a harness logs on almost every input).
void quietLog();

}  // namespace zel::fuzz
