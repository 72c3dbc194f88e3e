// The peer of GuiStartBench: a bare Qt Widgets window with one QLabel, started the same way
// (offscreen, same size), reporting its first paint as zeltoken-gui reports its first code.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <chrono>
#include <cstdio>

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
    label.installEventFilter(&watch);
    label.resize(360, 640);
    label.show();
    return QApplication::exec();
}
