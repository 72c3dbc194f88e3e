#include "qt/QtRunLoop.h"

#include <QApplication>
#include <algorithm>
#include <cmath>

namespace zel::qt {

QtRunLoop::QtRunLoop(const Clock& clock) : clock_(clock) {
    wake_.setSingleShot(true);
    wake_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&wake_, &QTimer::timeout, [this] { fireDue(); });
}

QtRunLoop::~QtRunLoop() = default;

std::shared_ptr<ui::Timer> QtRunLoop::scheduledTimer(double interval, bool repeats,
                                                     ui::Timer::Action action) {
    auto timer = std::make_shared<ui::Timer>(interval, repeats, std::move(action));
    entries_.push_back(Entry{timer, clock_.now() + interval, nextOrder_++});
    arm();
    return timer;
}

void QtRunLoop::fireDue() {
    for (;;) {
        std::erase_if(entries_, [](const Entry& e) { return !e.timer->isValid(); });
        const double now = clock_.now();
        auto due =
            std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                return a.fireDate < b.fireDate || (a.fireDate == b.fireDate && a.order < b.order);
            });
        if (due == entries_.end() || due->fireDate > now) {
            break;
        }
        std::shared_ptr<ui::Timer> timer = due->timer;
        if (timer->repeats()) {
            const double interval = std::max(timer->timeInterval(), 1e-4);
            double next = due->fireDate + interval;
            if (next <= now) {
                next += std::floor((now - next) / interval + 1.0) * interval;
            }
            due->fireDate = next;
        }
        timer->fire();  // may schedule or invalidate timers: `due` is not used after this
    }
    arm();
}

void QtRunLoop::arm() {
    std::optional<double> next;
    for (const auto& e : entries_) {
        if (e.timer->isValid() && (!next || e.fireDate < *next)) {
            next = e.fireDate;
        }
    }
    if (!next) {
        wake_.stop();
        return;
    }
    const double waitMs = std::ceil((*next - clock_.now()) * 1000.0);
    // A day at most: a fake clock far behind must not overflow the QTimer's int.
    wake_.start(static_cast<int>(std::clamp(waitMs, 0.0, 86400000.0)));
}

std::size_t QtRunLoop::timerCount() const {
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const Entry& e) { return e.timer->isValid(); }));
}

int QtRunLoop::run() {
    if (stopped_) {
        return status_;
    }
    running_ = true;
    const int status = QApplication::exec();
    running_ = false;
    return stopped_ ? status_ : status;
}

void QtRunLoop::stop(int status) {
    stopped_ = true;
    status_ = status;
    if (running_) {
        QCoreApplication::exit(status);
    }
}

}  // namespace zel::qt
