#pragma once
// Alerts as QMessageBox: the title as window title and main text, the message as the
// informative text, the buttons in the alert's order (the cancel button, when there is one, is
// also the one Escape presses). The box is opened window-modal and returns at once, so the
// event loop keeps running; the tapped button's index goes to the alert's delegate after the
// box has closed.
#include <QPointer>
#include <QWidget>
#include <functional>

#include "ui/AlertView.h"

class QMessageBox;

namespace zel::qt {

class QtAlertPresenter final : public ui::AlertPresenter {
public:
    // `parent` gives the window the boxes belong to (nullptr: application-modal boxes).
    explicit QtAlertPresenter(std::function<QWidget*()> parent) : parent_(std::move(parent)) {}

    void present(const ui::AlertView& alert) override;

    // The index property set on each button of a presented box.
    static constexpr const char* kIndexProperty = "zelButtonIndex";
    // The boxes on screen now, oldest first.
    static QList<QMessageBox*> visibleAlerts();

private:
    std::function<QWidget*()> parent_;
};

}  // namespace zel::qt
