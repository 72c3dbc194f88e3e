// The peer of GuiStartBench: a bare Qt Widgets window with one QLabel, started the same way
// (same display, same size), reporting its first paint as zeltoken-gui reports its first code.
// With --idle it stays open and sets its label's text every second, as the app's countdown
// does.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

class FirstPaint final : public QObject {
public:
    explicit FirstPaint(std::chrono::steady_clock::time_point started) : started_(started) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            QTimer::singleShot(0, watched, [this] {
                const std::chrono::duration<double, std::milli> elapsed =
                    std::chrono::steady_clock::now() - started_;
                std::printf("first paint: %.1f ms\n", elapsed.count());
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        }
        return false;
    }

private:
    std::chrono::steady_clock::time_point started_;
    bool seen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    QApplication application(argc, argv);
    QLabel label(QStringLiteral("4 8 1 2 2 4 "));
    FirstPaint watch(started);
    QTimer tick;
    int seconds = 60;
    if (argc > 1 && std::strcmp(argv[1], "--idle") == 0) {
        QObject::connect(&tick, &QTimer::timeout, &label, [&label, &seconds] {
            seconds = seconds > 1 ? seconds - 1 : 60;
            label.setText(QStringLiteral("4 8 1 2 2 4 %1\"").arg(seconds));
        });
        tick.start(1000);
    } else {
        label.installEventFilter(&watch);
    }
    label.resize(360, 640);
    label.show();
    return QApplication::exec();
}
