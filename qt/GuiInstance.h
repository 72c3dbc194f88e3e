#pragma once
// One desktop app per token home: the first process listens on a local socket in
// XDG_RUNTIME_DIR (named after the token home); a second one finds it there, asks it to raise
// its window, and exits 0.
#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace zel::qt {

class GuiInstance final : public QObject {
public:
    enum class Role { First, Second };
    // Claims the socket for `home`, before any window: Second when another process holds it
    // (it has been asked to raise its window). A socket left by a process that is gone is
    // taken over. Without XDG_RUNTIME_DIR or a usable socket the process runs as First, alone.
    static Role claim(const std::filesystem::path& home, std::unique_ptr<GuiInstance>& owned);
    ~GuiInstance() override;

    // Called on the main thread when a second launch asks for the window (needs a QApplication).
    void listen(std::function<void()> raise);

    // The socket's path for `home` ("" without XDG_RUNTIME_DIR).
    static std::string socketPath(const std::filesystem::path& home);

private:
    GuiInstance(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    void accept();

    int fd_ = -1;
    std::string path_;
    QSocketNotifier* notifier_ = nullptr;
    std::function<void()> raise_;
};

}  // namespace zel::qt
