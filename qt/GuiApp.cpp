#include "qt/GuiApp.h"

#include "qt/QtTranslation.h"

#include <unistd.h>

#include <xcb/xcb.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/MainStoryboard.h"
#include "app/MavAppDelegate.h"
#include "platform/Platform.h"
#include "qt/QtClipboard.h"
#include "qt/QtConventions.h"
#include "qt/QtFace.h"
#include "qt/QtInterfaceFont.h"
#include "qt/QtTray.h"
#include "qt/QtViews.h"
#include "screens/BindingCache.h"

namespace zel::qt {

namespace {

struct GuiOptions {
    int width = 420;
    int height = 320;
    bool exitAfterFirstPaint = false;
    std::string screenshot;
    int tab = -1;
    int settleMs = 1500;
    bool sizeGiven = false;
};

bool startsWith(const char* arg, const char* prefix, const char** rest) {
    const std::size_t n = std::strlen(prefix);
    if (std::strncmp(arg, prefix, n) != 0) {
        return false;
    }
    *rest = arg + n;
    return true;
}

bool parseInt(const char* text, int* out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 100000) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

void printUsage(std::FILE* to) {
    std::fputs(
        "usage: zeltoken-gui [--size=WxH] [--exit-after-first-paint]\n"
        "                    [--screenshot=FILE [--tab=N] [--settle-ms=N]] [Qt options]\n",
        to);
}

// Takes the options of our own out of argv (Qt gets the rest). False on a bad value.
bool takeOptions(int& argc, char** argv, GuiOptions& options, bool& help) {
    std::vector<char*> kept{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* rest = nullptr;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            help = true;
        } else if (std::strcmp(arg, "--exit-after-first-paint") == 0) {
            options.exitAfterFirstPaint = true;
        } else if (startsWith(arg, "--screenshot=", &rest)) {
            options.screenshot = rest;
            if (options.screenshot.empty()) {
                return false;
            }
        } else if (startsWith(arg, "--tab=", &rest)) {
            if (!parseInt(rest, &options.tab)) {
                return false;
            }
        } else if (startsWith(arg, "--settle-ms=", &rest)) {
            if (!parseInt(rest, &options.settleMs)) {
                return false;
            }
        } else if (startsWith(arg, "--size=", &rest)) {
            const char* x = std::strchr(rest, 'x');
            if (x == nullptr) {
                return false;
            }
            const std::string w(rest, x);
            if (!parseInt(w.c_str(), &options.width) || !parseInt(x + 1, &options.height) ||
                options.width < 100 || options.height < 100) {
                return false;
            }
            options.sizeGiven = true;
        } else {
            kept.push_back(argv[i]);
        }
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        argv[i] = kept[i];
    }
    argc = static_cast<int>(kept.size());
    argv[argc] = nullptr;
    return true;
}

void saveScreenshot(QWidget* window, const std::string& path) {
    QPixmap shot;
    if (QScreen* screen = window->screen()) {
        // From the screen, so that the web engine's output is in it too.
        shot = screen->grabWindow(window->winId());
    }
    if (shot.isNull()) {
        shot = window->grab();
    }
    if (!shot.save(QString::fromStdString(path), "PNG")) {
        std::fprintf(stderr, "zeltoken-gui: cannot write %s\n", path.c_str());
    }
}

// Why no window can be opened, where Qt would abort with its stock message (status 134): no
// display named, or the named X display does not answer. Nothing for another platform plugin
// (offscreen, a Wayland compositor that is there).
std::optional<std::string> noDisplayReason(int argc, char** argv) {
    std::string plugin =
        std::getenv("QT_QPA_PLATFORM") != nullptr ? std::getenv("QT_QPA_PLATFORM") : "";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0) {
            plugin = argv[i + 1];
        }
    }
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    if (plugin.rfind("wayland", 0) == 0) {
        return set("WAYLAND_DISPLAY") ? std::nullopt
                                      : std::optional<std::string>("WAYLAND_DISPLAY is not set");
    }
    if (!plugin.empty() && plugin.rfind("xcb", 0) != 0) {
        return std::nullopt;
    }
    if (!set("DISPLAY")) {
        if (plugin.empty() && set("WAYLAND_DISPLAY")) {
            return std::nullopt;
        }
        return std::string("DISPLAY is not set");
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (failed) {
        return std::string("the display ") + std::getenv("DISPLAY") + " does not answer";
    }
    return std::nullopt;
}

// Runs `then` once the password screen's code (six digits) has been painted; at once after the
// first paint of a screen without one.
void whenCodePainted(std::function<void()> then) {
    QLabel* code = QtForms::shownCodeLabel();
    if (code == nullptr || !codeDigits(code->text()).isEmpty()) {
        then();
        return;
    }
    class Watch final : public QObject {
    public:
        Watch(QLabel* label, std::function<void()> then) : QObject(label), then_(std::move(then)) {
            label->installEventFilter(this);
        }

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint && then_ &&
                !codeDigits(static_cast<QLabel*>(watched)->text()).isEmpty()) {
                QTimer::singleShot(0, watched, std::move(then_));
                then_ = nullptr;
            }
            return false;
        }

    private:
        std::function<void()> then_;
    };
    new Watch(code, std::move(then));
}

}  // namespace

int runGui(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    GuiOptions options;
    bool help = false;
    if (!takeOptions(argc, argv, options, help)) {
        printUsage(stderr);
        return 2;
    }
    if (help) {
        printUsage(stdout);
        return 0;
    }
    // The web engine refuses to run as root inside its sandbox.
    if (::geteuid() == 0) {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    }
    if (const std::optional<std::string> reason = noDisplayReason(argc, argv)) {
        std::fprintf(stderr, "zeltoken-gui: no display to open a window on: %s\n", reason->c_str());
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zeltoken"));
    (void)installTranslation(application);
    (void)installInterfaceFont();
    QApplication::setDesktopFileName(QStringLiteral("zeltoken"));

    Result<std::unique_ptr<RealPlatform>> real = RealPlatform::create(tokenHome());
    if (!real) {
        std::fprintf(stderr, "zeltoken-gui: %s\n", real.error().c_str());
        return 1;
    }
    real.value()->install();
    const std::filesystem::path home = tokenHome();
    // Another process (the command line) may bind or calibrate while the window is open.
    BindingCache::watchFiles({home / "preferences.json", home / "credentials.json"});

    QtFace face(*platform().clock);
    face.display.initialSize = QSize(options.width, options.height);
    face.display.geometryFile = (home / "window.ini").string();
    face.display.keepInitialSize =
        options.sizeGiven || options.exitAfterFirstPaint || !options.screenshot.empty();
    if (options.exitAfterFirstPaint) {
        face.display.onFirstPaint = [&face, started] {
            whenCodePainted([&face, started] {
                const std::chrono::duration<double, std::milli> elapsed =
                    std::chrono::steady_clock::now() - started;
                std::printf("first paint: %.1f ms\n", elapsed.count());
                std::fflush(stdout);
                face.runLoop.stop(0);
            });
            return false;
        };
    } else if (!options.screenshot.empty()) {
        face.display.onFirstPaint = [&face, options] {
            QTimer::singleShot(options.settleMs, [&face, options] {
                const auto& window = ui::Application::shared().window();
                auto* tabs =
                    window != nullptr
                        ? dynamic_cast<ui::TabBarController*>(window->rootViewController().get())
                        : nullptr;
                if (tabs != nullptr && options.tab >= 0) {
                    tabs->setSelectedIndex(static_cast<std::size_t>(options.tab));
                }
                QTimer::singleShot(options.tab >= 0 ? options.settleMs : 0, [&face, options] {
                    saveScreenshot(face.display.window(), options.screenshot);
                    face.runLoop.stop(0);
                });
            });
            return true;
        };
    }

    // The tray icon, the copy shortcut and copies that clear themselves. The tray reads the
    // binding, computes a code, draws its mark and asks the desktop for a tray: none of that is
    // on the way to the first code on screen, so it comes right after it.
    ClipboardCopier copier(face.runLoop, platform().settings->clipboardClearSeconds);
    std::unique_ptr<QtTray> tray;
    const auto makeTray = [&tray, &face, &copier] {
        if (tray != nullptr) {
            return;
        }
        tray = std::make_unique<QtTray>(face.runLoop, *platform().clock, copier,
                                        QtTray::Hooks{[&face] { return face.display.window(); },
                                                      [&face] { face.runLoop.stop(0); }},
                                        platform().settings->tray);
        (void)tray->show();
    };
    face.display.onFirstPaint = [&face, makeTray, then = std::move(face.display.onFirstPaint)] {
        QWidget* window = face.display.window();
        whenCodePainted([window, makeTray] { QTimer::singleShot(0, window, makeTray); });
        // A binding whose code cannot be read paints no code: the tray comes a second later.
        QTimer::singleShot(1000, window, makeTray);
        return then ? then() : true;
    };

    int status = 0;
    {
        MavAppDelegate delegate;
        status = ui::applicationMain(argc, argv, delegate, makeInitialScreen());
        // The screens (and their widgets) go before the face and the QApplication.
        delegate.setWindow(nullptr);
        ui::Application::shared().setWindow(nullptr);
        ui::Application::shared().setDelegate(nullptr);
    }
    return status;
}

}  // namespace zel::qt
