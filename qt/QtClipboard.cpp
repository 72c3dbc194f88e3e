/*
 * Puts a text on the clipboard and, when a delay is set, starts a timer that clears it only if the
 * clipboard still holds the same text.
 */
#include "qt/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include "platform/Log.h"

namespace zel::qt {

ClipboardCopier::~ClipboardCopier() {
    // The timer's callback uses this object, so it must not fire once the object is gone.
    if (timer_ != nullptr) {
        timer_->invalidate();
    }
}

void ClipboardCopier::copy(const std::string& text) {
    if (timer_ != nullptr) {
        timer_->invalidate();
        timer_.reset();
    }
    copied_ = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QGuiApplication::clipboard()->setText(copied_);
    if (clearSeconds_ > 0) {
        timer_ = loop_.scheduledTimer(static_cast<double>(clearSeconds_), false,
                                      [this](ui::Timer& /*timer*/) { clearIfStillOurs(); });
    }
}

void ClipboardCopier::clearIfStillOurs() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // The comparison is by text alone, so the same text copied from elsewhere is cleared too.
    if (clipboard->text() == copied_) {
        clipboard->clear();
        logLine("clipboard: the copied code was cleared");
    }
    copied_.clear();
}

}  // namespace zel::qt
