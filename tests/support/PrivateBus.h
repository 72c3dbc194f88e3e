#pragma once
// A private dbus-daemon for tests of what happens when the Secret Service is not there: a bus
// on which nothing can be activated, or one whose activatable services come from a folder.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace zel::test {

class PrivateBus {
public:
    // Config, socket and logs go into `folder`; `serviceDir`, when given, holds .service files.
    explicit PrivateBus(const std::filesystem::path& folder,
                        const std::filesystem::path& serviceDir = {});
    ~PrivateBus();  // stops the daemon it started
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The bus address, empty when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace zel::test
