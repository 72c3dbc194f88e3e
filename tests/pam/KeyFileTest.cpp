// The key file: what is read from it, and every file the module refuses, checked on the
// descriptor it reads.
#include "pam/KeyFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace zel::pam {
namespace {

using test::TempDir;

// Each test writes a small key file through keyAt, passes its path and a user id to readKeyFile,
// and checks the ok flag, the key and the wording of the error. Together they pin down which text
// counts as a key, which modes and owners are accepted, and what happens with links, pipes,
// folders and large files. The user id is an argument, so a test can ask on behalf of a user other
// than the one it runs as.
std::string keyAt(const TempDir& dir, const std::string& text, mode_t mode = 0600) {
    const std::string path = (dir / "key").string();
    // A file left by an earlier row may be read-only: after the 0400 row a user who is not root
    // could not open it again to write the next one. Removing a file that does not exist is no
    // error.
    std::filesystem::remove(path);
    // The text goes in before the mode is set, because a mode such as 0400 would stop the write.
    dir.write("key", text);
    ::chmod(path.c_str(), mode);
    return path;
}

TEST(KeyFile, TheFirstLineIsTheKey) {
    const TempDir dir;
    struct Row {
        std::string text;
        std::string key;
    };
    // Both line ends are dropped, a missing one is accepted, and text after the first line is
    // ignored. The last row is the longest key allowed, 256 characters.
    const Row rows[] = {
        {"e2e-login-server-key-0123456789\n", "e2e-login-server-key-0123456789"},
        {"k3y\r\n", "k3y"},
        {"no-line-end", "no-line-end"},
        {"first\nsecond\n", "first"},
        {std::string(256, 'k') + "\n", std::string(256, 'k')},
    };
    for (const Row& row : rows) {
        const KeyFileResult read = readKeyFile(keyAt(dir, row.text), ::geteuid());
        EXPECT_TRUE(read.ok) << read.error;
        EXPECT_EQ(read.key, row.key);
    }
}

TEST(KeyFile, AKeyAHeaderCannotCarryIsRefused) {
    const TempDir dir;
    // The refused texts are an empty first line, blanks and tabs, 257 characters, a zero byte,
    // letters outside ASCII, and a carriage return that is not part of the line end. The zero byte
    // row needs its explicit length of 4, or the string would end after the first letter.
    for (const std::string& text :
         {std::string(""), std::string("\n"), std::string(" key\n"), std::string("a key\n"),
          std::string("key\tx\n"), std::string(257, 'k'), std::string("k\0y\n", 4),
          std::string("ключ\n"), std::string("k\rX-Evil: 1\n")}) {
        const KeyFileResult read = readKeyFile(keyAt(dir, text), ::geteuid());
        EXPECT_FALSE(read.ok) << text;
        EXPECT_TRUE(read.key.empty());
        EXPECT_NE(read.error.find("printable"), std::string::npos) << read.error;
    }
}

TEST(KeyFile, AFileOthersMayUseIsRefused) {
    const TempDir dir;
    // Each mode sets a single kind of access, or several, for group or others. 0610 and 0601 grant
    // only execute, so a check of the read and write bits alone would not pass.
    for (const mode_t mode : {0644u, 0640u, 0604u, 0620u, 0602u, 0610u, 0601u, 0660u, 0666u}) {
        const KeyFileResult read = readKeyFile(keyAt(dir, "secret-key\n", mode), ::geteuid());
        EXPECT_FALSE(read.ok) << std::oct << mode;
        EXPECT_TRUE(read.key.empty());
        EXPECT_NE(read.error.find("group or others"), std::string::npos) << read.error;
        // The message gives the reason for the refusal without quoting the file's text.
        EXPECT_EQ(read.error.find("secret-key"), std::string::npos) << "the key in " << read.error;
    }
    // The owner's own bits do not matter: read-only and executable files are accepted as long as
    // group and others have nothing.
    for (const mode_t mode : {0600u, 0400u, 0700u}) {
        EXPECT_TRUE(readKeyFile(keyAt(dir, "secret-key\n", mode), ::geteuid()).ok)
            << std::oct << mode;
    }
}

TEST(KeyFile, TheModeIsThatOfTheFileReadNotOfALink) {
    const TempDir dir;
    const std::string target = keyAt(dir, "secret-key\n", 0644);
    const std::string link = (dir / "link").string();
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(readKeyFile(link, ::geteuid()).ok);  // a link is 0777 itself
    ::chmod(target.c_str(), 0600);
    // The link has not changed, only its target has, so this passes only if the mode is taken from
    // the file behind the link.
    EXPECT_TRUE(readKeyFile(link, ::geteuid()).ok);
}

TEST(KeyFile, TheOwnerIsRootOrTheCaller) {
    const TempDir dir;
    const std::string path = keyAt(dir, "secret-key\n");
    if (::geteuid() != 0) {
        // Owned by this user, who is not root: a daemon running as its own user.
        EXPECT_TRUE(readKeyFile(path, ::geteuid()).ok);
        // The process can still open its own file, but for the next user id the owner is neither
        // root nor the caller.
        const KeyFileResult other = readKeyFile(path, ::geteuid() + 1);
        EXPECT_FALSE(other.ok);
        EXPECT_NE(other.error.find("owned by neither"), std::string::npos) << other.error;
        // The skip returns from the test, so the lines below run only as root; the checks above
        // have already counted.
        GTEST_SKIP() << "files of other owners need root to make";
    }
    EXPECT_TRUE(readKeyFile(path, 0).ok);     // root's file, read as root
    EXPECT_TRUE(readKeyFile(path, 4242).ok);  // root's file, read by a daemon's user
    // From here on the same file, with the same 0600 mode, belongs to 4242, and only the user id
    // passed in decides the result.
    ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
    EXPECT_TRUE(readKeyFile(path, 4242).ok);  // the daemon's own file
    const KeyFileResult other = readKeyFile(path, 0);
    EXPECT_FALSE(other.ok);  // another user's file, read as root
    EXPECT_NE(other.error.find("owned by neither"), std::string::npos) << other.error;
    EXPECT_FALSE(readKeyFile(path, 4343).ok);
}

TEST(KeyFile, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    const TempDir dir;
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const KeyFileResult fromFifo = readKeyFile(fifo, ::geteuid());  // no writer: would block
    EXPECT_FALSE(fromFifo.ok);
    EXPECT_NE(fromFifo.error.find("not a regular file"), std::string::npos) << fromFifo.error;
    const std::string folder = (dir / "folder").string();
    // Mode 0700 keeps group and others out, so the folder is not refused for its permissions.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EXPECT_FALSE(readKeyFile(folder, ::geteuid()).ok);
    EXPECT_FALSE(readKeyFile("/dev/null", ::geteuid()).ok);
    const KeyFileResult missing = readKeyFile((dir / "missing").string(), ::geteuid());
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.error.find("No such file"), std::string::npos) << missing.error;
}

TEST(KeyFile, ALargeFileIsRefused) {
    const TempDir dir;
    // The limit is on the whole file, not on the key: 2 + 4094 = 4096 bytes pass, and one more
    // byte is refused although the key is still the single letter on the first line.
    EXPECT_TRUE(readKeyFile(keyAt(dir, "k\n" + std::string(4094, '#')), ::geteuid()).ok);
    const KeyFileResult large =
        readKeyFile(keyAt(dir, "k\n" + std::string(4095, '#')), ::geteuid());
    EXPECT_FALSE(large.ok);
    EXPECT_NE(large.error.find("4 KiB"), std::string::npos) << large.error;
}

}  // namespace
}  // namespace zel::pam
