#pragma once
// Copying a code: the six digits go on the clipboard and, `clearSeconds` later on the run loop's
// clock, leave it again if it still holds them (0 keeps them). Something else copied meanwhile
// is left alone.
#include <QString>
#include <memory>
#include <string>

#include "ui/RunLoop.h"

namespace zel::qt {

class ClipboardCopier {
public:
    ClipboardCopier(ui::RunLoop& loop, int clearSeconds)
        : loop_(loop), clearSeconds_(clearSeconds) {}
    ~ClipboardCopier();
    ClipboardCopier(const ClipboardCopier&) = delete;
    ClipboardCopier& operator=(const ClipboardCopier&) = delete;

    // Puts `text` on the clipboard; a later copy replaces an earlier one's pending clear.
    void copy(const std::string& text);
    // True while a clear is pending.
    bool clearPending() const { return timer_ != nullptr && timer_->isValid(); }
    int clearSeconds() const { return clearSeconds_; }

private:
    void clearIfStillOurs();

    ui::RunLoop& loop_;
    int clearSeconds_;
    QString copied_;
    std::shared_ptr<ui::Timer> timer_;
};

}  // namespace zel::qt
