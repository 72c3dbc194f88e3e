/*
 * Keeps the data folder private to its owner and records in a marker file that a database was
 * made. secureDataFolder creates the folder if needed, then checks the folder and the regular
 * files directly in it through tighten(), stopping at the first failure. The marker functions work
 * apart from that, and writing the marker needs the folder to exist.
 */
#include "server/DataFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/FileIo.h"
#include "platform/Log.h"

namespace zel::server {

namespace {

constexpr const char* kMarker = "database-made";
constexpr const char* kMarkerText =
    "zelserver made its database for this folder. If the database is gone or damaged, restore it "
    "from a backup; remove this file only to start afresh with no bindings.\n";

// Changes the mode only when group or others have some permission, so an already private path
// keeps its exact mode and logs nothing.
Status tighten(const std::filesystem::path& path, mode_t wanted) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return Status::failure(
            fileio::errnoKind(errno),
            "cannot read the mode of " + path.string() + ": " + std::strerror(errno));
    }
    // The mask picks the group and other bits: 0644 leaves 044 and is tightened, while 0600 or
    // 0400 leaves 0 and is kept.
    if ((st.st_mode & 077) == 0) {
        return Status::success();
    }
    if (::chmod(path.c_str(), wanted) != 0) {
        return Status::failure(Errc::PermissionDenied,
                               "cannot tighten " + path.string() + ": " + std::strerror(errno));
    }
    logf("%s had mode %03o: set to %03o", path.string().c_str(),
         static_cast<unsigned>(st.st_mode & 0777), static_cast<unsigned>(wanted));
    return Status::success();
}

}  // namespace

Status secureDataFolder(const std::filesystem::path& dir) {
    std::error_code ec;
    // The new folder's mode depends on the umask, for example 0755 under 022; the tighten() call
    // below then brings it to 0700.
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return Status::failure(Errc::FileIo, "cannot create the data folder " + dir.string() +
                                                     ": " + ec.message());
        }
    }
    if (!std::filesystem::is_directory(dir, ec)) {
        return Status::failure(Errc::NotRegularFile,
                               "the data folder " + dir.string() + " is not a folder");
    }
    if (auto status = tighten(dir, 0700); !status) {
        return status;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        // is_regular_file follows links, so the symlink test is needed as well: chmod would
        // otherwise change the link's target, which may lie outside the folder.
        if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
            if (auto status = tighten(entry.path(), 0600); !status) {
                return status;
            }
        }
    }
    if (ec) {
        return Status::failure(Errc::FileIo,
                               "cannot list the data folder " + dir.string() + ": " + ec.message());
    }
    return Status::success();
}

// Only the marker's existence counts; its text is for the person who finds it and is not read
// back.
bool databaseWasMade(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::exists(dir / kMarker, ec);
}

Status rememberDatabaseMade(const std::filesystem::path& dir) {
    const auto path = dir / kMarker;
    // Calling this again is harmless: O_TRUNC empties an existing marker and the same text is
    // written anew.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Status::failure(Errc::FileIo,
                               "cannot write " + path.string() + ": " + std::strerror(errno));
    }
    const std::string text = kMarkerText;
    // A short write counts as failure, and fsync must succeed too, so success is reported only
    // once the text has been flushed.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        return Status::failure(Errc::FileIo, "cannot write " + path.string());
    }
    return Status::success();
}

}  // namespace zel::server
