#include "qt/GuiApp.h"

#include "qt/QtTranslation.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/MainStoryboard.h"
#include "app/MavAppDelegate.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "qt/GuiAutostart.h"
#include "qt/GuiBenchHooks.h"
#include "qt/GuiInstance.h"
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
    bool sizeGiven = false;
    bool hidden = false;
    bool verbose = false;
    std::string autostart;  // "on", "off", or empty
    BenchOptions bench;
};

void printUsage(std::FILE* to) {
    std::fputs(
        "usage: zeltoken-gui [--size=WxH] [--hidden] [--verbose] [Qt options]\n"
        "       zeltoken-gui --autostart on|off\n"
        "  --size=WxH       the window's size at start (else the size it last had)\n"
        "  --hidden         start in the tray, where the desktop has one (start_hidden = true)\n"
        "  --verbose        log on standard error (also ZELTOKEN_LOG=stderr), else the log goes\n"
        "                   to zeltoken.log in the token home\n"
        "  --autostart on   start (hidden) when you log in; off removes the entry\n"
        "  --help, -h       this text\n"
        "A second start raises the window of the one running and exits 0.\n",
        to);
}

// Takes the options of our own out of argv (Qt gets the rest). False on a bad value.
bool takeOptions(int& argc, char** argv, GuiOptions& options, bool& help) {
    std::vector<char*> kept{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const Taken bench = takeBenchOption(arg, options.bench);
        if (bench == Taken::Bad) {
            return false;
        }
        if (bench == Taken::Yes) {
            continue;
        }
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            help = true;
        } else if (std::strcmp(arg, "--hidden") == 0) {
            options.hidden = true;
        } else if (std::strcmp(arg, "--verbose") == 0) {
            options.verbose = true;
        } else if (std::strcmp(arg, "--autostart") == 0 ||
                   std::strncmp(arg, "--autostart=", 12) == 0) {
            const char* value = arg[11] == '=' ? arg + 12 : (i + 1 < argc ? argv[++i] : "");
            options.autostart = value;
            if (options.autostart != "on" && options.autostart != "off") {
                return false;
            }
        } else if (std::strncmp(arg, "--size=", 7) == 0) {
            const char* rest = arg + 7;
            const char* x = std::strchr(rest, 'x');
            if (x == nullptr) {
                return false;
            }
            const std::string w(rest, x);
            if (!parseSmallInt(w.c_str(), &options.width) ||
                !parseSmallInt(x + 1, &options.height) || options.width < 100 ||
                options.height < 100) {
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

// Where the log goes: standard error with --verbose or ZELTOKEN_LOG=stderr, else the token
// home's log file, as the command line's; Qt's own messages go the same way.
void routeLog(bool verbose, const std::filesystem::path& home) {
    const char* chosen = std::getenv("ZELTOKEN_LOG");
    if (verbose || (chosen != nullptr && std::string_view(chosen) == "stderr")) {
        return;
    }
    setLogFile(home / "zeltoken.log", 256 * 1024);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
        logLine(message.toUtf8().toStdString());
    });
}

// Whether the X server of `display` takes connections. A local display (":N", "unix:N") is asked
// with a bare connect to its socket, the abstract one first as libxcb does: a whole X connection
// (its handshake, the server's setup reply) costs the server more, and one made and dropped just
// before Qt's own made Xvfb slower to take Qt's. Another display is asked with an X connection.
bool displayAnswers(const char* display) {
    std::string_view name = display;
    if (name.rfind("unix:", 0) == 0) {
        name.remove_prefix(4);
    }
    if (name.size() >= 2 && name[0] == ':') {
        std::string number(name.substr(1));
        number = number.substr(0, number.find('.'));
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
            const std::string path = "/tmp/.X11-unix/X" + number;
            for (const bool abstract : {true, false}) {
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                const std::size_t at = abstract ? 1 : 0;
                std::memcpy(address.sun_path + at, path.data(), path.size());
                const auto length =
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size());
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const bool connected =
                    fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
                if (fd >= 0) {
                    ::close(fd);
                }
                if (connected) {
                    return true;
                }
            }
            return false;
        }
    }
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    return !failed;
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
    if (!displayAnswers(std::getenv("DISPLAY"))) {
        return std::string("the display ") + std::getenv("DISPLAY") + " does not answer";
    }
    return std::nullopt;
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
    if (!options.autostart.empty()) {
        std::string said = "cannot tell where this program is; no autostart entry was written";
        const std::string program = autostartProgram(argv[0]);
        const bool done =
            !program.empty() && setAutostart(options.autostart == "on", program, said);
        std::fprintf(done ? stdout : stderr, "zeltoken-gui: %s\n", said.c_str());
        return done ? 0 : 1;
    }
    // The web engine refuses to run as root inside its sandbox.
    if (::geteuid() == 0) {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    }
    if (const std::optional<std::string> reason = noDisplayReason(argc, argv)) {
        std::fprintf(stderr, "zeltoken-gui: no display to open a window on: %s\n", reason->c_str());
        return 1;
    }
    // One window per token home: a second start raises the first one's and leaves before it
    // opens anything (not for the benchmark and screenshot runs, which start one after another).
    std::unique_ptr<GuiInstance> instance;
    if (!options.bench.any() &&
        GuiInstance::claim(tokenHome(), instance) == GuiInstance::Role::Second) {
        return 0;
    }
    // The window's frames go to the X server in the request itself, not through a shared memory
    // segment: with MIT-SHM every frame waits for the server's completion event, which wakes the
    // event reader thread and the GUI thread again; the countdown's frame each second then took
    // four wake-ups instead of one. A frame of this window is a few kilobytes. A value the user
    // set stands; the variable is not passed on to the programs the app starts.
    const bool shmChosen = std::getenv("QT_XCB_NO_MITSHM") != nullptr;
    if (!shmChosen) {
        ::setenv("QT_XCB_NO_MITSHM", "1", 1);
    }
    QApplication application(argc, argv);
    if (!shmChosen) {
        ::unsetenv("QT_XCB_NO_MITSHM");
    }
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
    routeLog(options.verbose, home);
    // Another process (the command line) may bind or calibrate while the window is open.
    BindingCache::watchFiles({home / "preferences.json", home / "credentials.json"});

    QtFace face(*platform().clock);
    face.display.initialSize = QSize(options.width, options.height);
    face.display.geometryFile = (home / "window.ini").string();
    face.display.keepInitialSize = options.sizeGiven || options.bench.any();
    installBenchHooks(face, options.bench, started);
    if (instance != nullptr) {
        instance->listen([&face] {
            QWidget* window = face.display.window();
            window->show();
            window->raise();
            window->activateWindow();
        });
    }
    // Hidden only where there is a tray to come back from.
    face.display.startHidden = (options.hidden || platform().settings->startHidden) &&
                               !options.bench.any() && QSystemTrayIcon::isSystemTrayAvailable();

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
                                                      [&face] { face.runLoop.stop(0); },
                                                      {},
                                                      [](const QString& code) {
                                                          (void)showCopyFeedback(
                                                              QtForms::shownCopiedLabel(), code);
                                                      }},
                                        platform().settings->tray);
        (void)tray->show();
    };
    face.display.onFirstPaint = [&face, makeTray, then = std::move(face.display.onFirstPaint)] {
        QWidget* window = face.display.window();
        if (face.display.startHidden) {
            makeTray();  // nothing is painted: the tray is all there is
            return then ? then() : true;
        }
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
