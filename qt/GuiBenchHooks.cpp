#include "qt/GuiBenchHooks.h"

#include <QEvent>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "qt/QtConventions.h"
#include "qt/QtFace.h"
#include "qt/QtForms.h"
#include "ui/Application.h"

namespace zel::qt {

namespace {

bool startsWith(const char* arg, const char* prefix, const char** rest) {
    const std::size_t n = std::strlen(prefix);
    if (std::strncmp(arg, prefix, n) != 0) {
        return false;
    }
    *rest = arg + n;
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

bool parseSmallInt(const char* text, int* out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 100000) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

Taken takeBenchOption(const char* arg, BenchOptions& options) {
    const char* rest = nullptr;
    if (std::strcmp(arg, "--exit-after-first-paint") == 0) {
        options.exitAfterFirstPaint = true;
        return Taken::Yes;
    }
    if (startsWith(arg, "--screenshot=", &rest)) {
        options.screenshot = rest;
        return options.screenshot.empty() ? Taken::Bad : Taken::Yes;
    }
    if (startsWith(arg, "--tab=", &rest)) {
        return parseSmallInt(rest, &options.tab) ? Taken::Yes : Taken::Bad;
    }
    if (startsWith(arg, "--settle-ms=", &rest)) {
        return parseSmallInt(rest, &options.settleMs) ? Taken::Yes : Taken::Bad;
    }
    return Taken::No;
}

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

void installBenchHooks(QtFace& face, const BenchOptions& options,
                       std::chrono::steady_clock::time_point started) {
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
}

}  // namespace zel::qt
