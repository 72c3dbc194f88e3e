#pragma once
// Alerts as QMessageBox: the application's name as window title, the alert's title in full as
// the main text, the message as the informative text, the buttons in the alert's order (the cancel
// button, when there is one, is also the one Escape presses). The box is opened window-modal and
// returns at once, so the event loop keeps running; the tapped button's index goes to the alert's
// delegate after the box has closed. The success alerts ("发送成功", "校准成功") show instead as a
// banner over the top of the window that closes by itself after 4 s, or on a click, with nothing to
// click away.
#include <QPointer>
#include <QWidget>
#include <functional>

#include "ui/AlertView.h"
#include "ui/RunLoop.h"

class QLabel;
class QMessageBox;

namespace zel::qt {

class QtAlertPresenter final : public ui::AlertPresenter {
public:
    // `parent` gives the window the boxes belong to (nullptr: application-modal boxes).
    // `loop` (may be empty: the banners then close on a click only) times the banners.
    explicit QtAlertPresenter(std::function<QWidget*()> parent,
                              std::function<ui::RunLoop*()> loop = {})
        : parent_(std::move(parent)), loop_(std::move(loop)) {}

    void present(const ui::AlertView& alert) override;

    // The index property set on each button of a presented box.
    static constexpr const char* kIndexProperty = "zelButtonIndex";
    // The boxes on screen now, oldest first.
    static QList<QMessageBox*> visibleAlerts();
    // The banners on screen now.
    static QList<QLabel*> visibleBanners();
    static constexpr double kBannerSeconds = 4.0;

private:
    std::function<QWidget*()> parent_;
    std::function<ui::RunLoop*()> loop_;
};

}  // namespace zel::qt
