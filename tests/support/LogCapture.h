#pragma once
// Captures every log line for the lifetime of the object (thread-safe).
#include <mutex>
#include <string>
#include <vector>

namespace zel::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // How many captured lines equal `line` exactly.
    std::size_t count(const std::string& line) const;
    // True when some captured line contains `fragment`.
    bool contains(const std::string& fragment) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace zel::test
