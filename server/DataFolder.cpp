/*
 * Prepares and checks the folder the service keeps its data in, narrows the modes of its own
 * files, and keeps a marker recording that a database was once made there. checkDataFolder refuses
 * a folder that other users may write. ownFiles builds the list that tightenOwnFiles takes, and
 * the marker is on that list. The marker lets a caller tell a new folder from one whose database
 * has gone missing, so its name must stay the same between releases.
 */
#include "server/DataFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

}  // namespace

Status checkDataFolder(const std::filesystem::path& dir) {
    // The folders made here (the data folder and any missing parent) are 0700 whatever the umask.
    std::filesystem::path made;
    // Each leading part of the path is made in turn: for /var/lib/x that is /, /var, /var/lib and
    // /var/lib/x. A part that already exists is left with the mode it has. EEXIST is also the
    // answer when a plain file has the name, so the type is checked further down.
    for (const auto& part : dir) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            return Status::failure(
                fileio::errnoKind(errno),
                "cannot create the data folder " + dir.string() + ": " + std::strerror(errno));
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return Status::failure(
            fileio::errnoKind(errno),
            "cannot read the data folder " + dir.string() + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return Status::failure(Errc::NotRegularFile,
                               "the data folder " + dir.string() + " is not a folder");
    }
    char mode[8];
    // Four octal digits at most after the mask, so the buffer has room to spare.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    // Only write access matters here: 0755 passes, 0775 is refused for its group write bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Status::failure(Errc::PermissionDenied,
                               "the data folder " + dir.string() +
                                   " may be written by others (mode " + mode +
                                   "): make it the service's own (chmod go-w) or set "
                                   "data_dir to a folder of its own");
    }
    // Root's folder is accepted because root could write there in any case. Being root does not
    // lift the rule: run as root on another user's folder, this still fails.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        // Most often an operator's command run as root on the service user's folder.
        const passwd* owner = ::getpwuid(st.st_uid);
        // An owner without a passwd entry is shown by number.
        const std::string name = owner != nullptr ? owner->pw_name : std::to_string(st.st_uid);
        return Status::failure(Errc::PermissionDenied,
                               "the data folder " + dir.string() + " belongs to user " + name +
                                   ", who may write it: run zelserver as that user (runuser -u " +
                                   name + " -- zelserver ...), or give the folder to it or root");
    }
    return Status::success();
}

std::vector<std::filesystem::path> ownFiles(const std::filesystem::path& dataDir,
                                            const std::filesystem::path& databaseFile,
                                            const std::filesystem::path& outbox,
                                            const std::filesystem::path& secretKey) {
    std::vector<std::filesystem::path> files = {dataDir / kMarker, outbox};
    if (!databaseFile.empty()) {
        // The database file itself, then the companions SQLite keeps beside it. They hold database
        // content as well, so they need the same mode.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            files.push_back(databaseFile.string() + suffix);
        }
    }
    // A key elsewhere (the operator's, a credential) is not the service's to change.
    const auto keyFolder = secretKey.parent_path();
    if (keyFolder == dataDir ||
        (!databaseFile.empty() && keyFolder == databaseFile.parent_path())) {
        files.push_back(secretKey);
    }
    return files;
}

Status tightenOwnFiles(const std::vector<std::filesystem::path>& files) {
    for (const auto& path : files) {
        struct stat st {};
        // lstat looks at the link itself, so a symbolic link fails the regular file test below and
        // its target keeps its mode.
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                // Not every listed file exists at any one time, so a missing one is no error. Any
                // other failure stops the loop, and files handled before it stay tightened.
                continue;
            }
            return Status::failure(
                fileio::errnoKind(errno),
                "cannot read the mode of " + path.string() + ": " + std::strerror(errno));
        }
        // Only group and other bits count: 0640 becomes 0600, while 0600 and 0400 are left alone.
        if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) {
            continue;
        }
        if (::chmod(path.c_str(), 0600) != 0) {
            return Status::failure(Errc::PermissionDenied,
                                   "cannot tighten " + path.string() + ": " + std::strerror(errno));
        }
        logf("%s had mode %03o: set to 600", path.string().c_str(),
             static_cast<unsigned>(st.st_mode & 0777));
    }
    return Status::success();
}

bool databaseWasMade(const std::filesystem::path& dir) {
    std::error_code ec;
    // The marker's presence is all that counts; its text is for the operator and is not read back.
    return std::filesystem::exists(dir / kMarker, ec);
}

Status rememberDatabaseMade(const std::filesystem::path& dir) {
    const auto path = dir / kMarker;
    // An existing marker is emptied and written again, and keeps its mode, since 0600 applies only
    // when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Status::failure(Errc::FileIo,
                               "cannot write " + path.string() + ": " + std::strerror(errno));
    }
    const std::string text = kMarkerText;
    // A short write counts as a failure, and success is reported only once fsync has returned, so
    // the text does not sit only in the page cache. After a failure the file stays in place, and
    // databaseWasMade will find it.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        return Status::failure(Errc::FileIo, "cannot write " + path.string());
    }
    return Status::success();
}

}  // namespace zel::server
