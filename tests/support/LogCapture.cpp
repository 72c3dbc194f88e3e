/*
 * Installs a log sink that appends each line to a vector under a mutex, so lines may arrive on one
 * thread while a test reads on another. The sink captures this, so the destructor replaces it
 * before the members go.
 */
#include "tests/support/LogCapture.h"

#include <algorithm>

#include "platform/Log.h"

namespace zel::test {

LogCapture::LogCapture() {
    setLogSink([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    });
}

LogCapture::~LogCapture() {
    setLogSink({});
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t LogCapture::count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

bool LogCapture::contains(const std::string& fragment) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

}  // namespace zel::test
