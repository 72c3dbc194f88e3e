/*
 * Composes the bilingual text of a code message and delivers messages by appending them to a local
 * file. Each send turns the message into one JSON line, makes the parent directory if need be,
 * then opens, appends to and closes the file, so no descriptor is held between calls. The echo
 * comes only after a complete append and is the one step under the mutex; the file relies on
 * append mode.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>

#include "server/sms/SmsGateway.h"
#include "wire/ServerTime.h"

namespace zel::server {

std::string smsText(const std::string& code, std::int64_t ttlSeconds) {
    // Rounds up to whole minutes: 60 s gives 119 / 60 = 1, 61 s gives 120 / 60 = 2.
    const std::string minutes = std::to_string((ttlSeconds + 59) / 60);
    return "【zeltoken】您的验证码是 " + code + "，" + minutes +
           " 分钟内有效，请勿告诉他人。Your zeltoken verification code is " + code +
           ", valid for " + minutes + " minutes. Do not share it.";
}

namespace {

class OutboxGateway final : public SmsGateway {
public:
    OutboxGateway(std::filesystem::path path, bool echo, std::ostream* echoStream)
        : path_(std::move(path)), echo_(echo), echoStream_(echoStream) {}

    const char* name() const override { return "outbox"; }

    Status send(const SmsMessage& message) override {
        const nlohmann::json line = {{"time", formatUtcTimestamp(message.sentAt)},
                                     {"phone", message.phone},
                                     {"code", message.code},
                                     {"text", message.text}};
        // Without indent, and with line breaks escaped, a message stays on one line. Non-ASCII
        // text is kept as UTF-8, and invalid bytes are replaced instead of making dump throw.
        const std::string text =
            line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        if (path_.has_parent_path()) {
            // A failure here surfaces in the open below, which reports it.
            std::error_code ignored;
            std::filesystem::create_directories(path_.parent_path(), ignored);
        }
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            return Status::failure(Errc::Gateway,
                                   "cannot open the outbox: " + std::string(std::strerror(errno)));
        }
        const ssize_t written = ::write(fd, text.data(), text.size());
        // Saved before close, which may overwrite errno.
        const int writeErrno = errno;
        ::close(fd);
        if (written != static_cast<ssize_t>(text.size())) {
            return Status::failure(Errc::Gateway, "cannot append to the outbox: " +
                                                      std::string(std::strerror(writeErrno)));
        }
        if (echo_ && echoStream_ != nullptr) {
            std::lock_guard lock(echoMutex_);
            *echoStream_ << "SMS to " << message.phone << ": " << message.text << std::endl;
        }
        return Status::success();
    }

private:
    std::filesystem::path path_;
    bool echo_;
    // Not owned, so it must outlive the gateway; null turns the echo off even when echo_ is set.
    std::ostream* echoStream_;
    std::mutex echoMutex_;
};

}  // namespace

std::unique_ptr<SmsGateway> makeOutboxGateway(std::filesystem::path path, bool echo,
                                              std::ostream* echoStream) {
    return std::make_unique<OutboxGateway>(std::move(path), echo, echoStream);
}

}  // namespace zel::server
