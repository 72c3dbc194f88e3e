#pragma once
// File primitives shared by the preferences and the file credential store: whole-file reads that
// tell "missing" from "unreadable", atomic replacement, and keeping a bad file aside.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/Result.h"

namespace zel::fileio {

// What a read accepts.
struct ReadLimits {
    bool followLinks = true;
    std::size_t maxBytes = SIZE_MAX;
};

// The token's own stored files (preferences, credentials): never through a symbolic link,
// which could point them at a file another program owns, and never larger than 1 MiB, which
// no binding comes near.
inline constexpr ReadLimits kStoredFileLimits{false, std::size_t{1} << 20};

// Reads the whole file. A file that does not exist (or whose folder does not) fails with
// Errc::NotFound. One that is not a regular file or a symbolic link when `limits` does not
// follow them (NotRegularFile), or one larger than `limits.maxBytes` (TooLarge) fails, and
// nothing of it is read; a refused read is PermissionDenied or FileIo. The detail is the reason
// alone, without the file's name ("not a regular file").
Result<std::string> readWhole(const std::filesystem::path& file, ReadLimits limits = {});

// Replaces `file` with `content`: a new file in the same folder (mode 0600; unnamed with
// O_TMPFILE until complete, so a killed writer leaves nothing behind), written in full and
// fsync'ed, renamed over the old one, then the folder fsync'ed. The folder
// is created (mode 0700) when missing. On failure the old file is untouched, except when only
// the folder's fsync (or opening the folder for it) fails: the rename is done by then, so the
// file holds the complete new content and the failure says that it may not survive a power cut.
// Failures: NotRegularFile (the folder is not one), PermissionDenied, FileIo, and NotDurable
// when only the folder's sync failed.
Status replaceAtomically(const std::filesystem::path& file, std::string_view content);

// replaceAtomically with `object` as one line of JSON. A text in it that is not valid UTF-8
// cannot be written as JSON: a failure (BadText), never an exception. A failure is logged.
Status replaceWithJson(const std::filesystem::path& file, const nlohmann::json& object);

// Renames `file` to "<name>.corrupt-<unix time>" (with "-<n>" when that name is taken) and gives
// the new file name (without the folder).
Result<std::string> keepAside(const std::filesystem::path& file);

// strerror text for an errno value.
std::string errorText(int error);
// The kind of failure an errno value means: PermissionDenied, NotFound, else FileIo.
Errc errnoKind(int error);

}  // namespace zel::fileio
