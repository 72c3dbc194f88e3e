#include "qt/GuiApp.h"

#include "qt/QtTranslation.h"

#include <unistd.h>

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/MainStoryboard.h"
#include "app/MavAppDelegate.h"
#include "app/StoryboardIds.h"
#include "platform/Platform.h"
#include "qt/QtClipboard.h"
#include "qt/QtFace.h"
#include "qt/QtTray.h"
#include "qt/QtViews.h"

namespace zel::qt {

namespace {

struct GuiOptions {
    int width = 360;
    int height = 640;
    bool exitAfterFirstPaint = false;
    std::string screenshot;
    int tab = -1;
    int settleMs = 1500;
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
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zeltoken"));
    (void)installTranslation(application);
    QApplication::setDesktopFileName(QStringLiteral("zeltoken"));

    Result<std::unique_ptr<RealPlatform>> real = RealPlatform::create(tokenHome());
    if (!real) {
        std::fprintf(stderr, "zeltoken-gui: %s\n", real.error().c_str());
        return 1;
    }
    real.value()->install();
    registerMainStoryboard();

    QtFace face(*platform().clock);
    face.display.initialSize = QSize(options.width, options.height);
    if (options.exitAfterFirstPaint) {
        face.display.onFirstPaint = [&face, started] {
            const std::chrono::duration<double, std::milli> elapsed =
                std::chrono::steady_clock::now() - started;
            std::printf("first paint: %.1f ms\n", elapsed.count());
            std::fflush(stdout);
            face.runLoop.stop(0);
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

    // The tray icon, the copy shortcut and copies that clear themselves.
    ClipboardCopier copier(face.runLoop, platform().settings->clipboardClearSeconds);
    QtTray tray(
        face.runLoop, *platform().clock, copier,
        QtTray::Hooks{[&face] { return face.display.window(); }, [&face] { face.runLoop.stop(0); }},
        platform().settings->tray);
    (void)tray.show();

    int status = 0;
    {
        MavAppDelegate delegate;
        status = ui::applicationMain(argc, argv, delegate, storyboard::kMainStoryboard);
        // The screens (and their widgets) go before the face and the QApplication.
        delegate.setWindow(nullptr);
        ui::Application::shared().setWindow(nullptr);
        ui::Application::shared().setDelegate(nullptr);
    }
    return status;
}

}  // namespace zel::qt
