#include "qt/QtAlertPresenter.h"

#include "qt/QtTranslation.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <cstring>

#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"

namespace zel::qt {

namespace {

// The screens' texts in the app's language.
QString toQt(const std::string& text) {
    return translatedText(text);
}

// The success alerts, shown as a banner: one button, nothing to decide.
bool isSuccess(const ui::AlertView& alert) {
    for (const char* title :
         {ZelBindPhoneViewController::kSentTitle, ZelPassViewController::kCalibratedTitle}) {
        if (alert.title() == title) {
            return alert.buttonTitles().size() <= 1;
        }
    }
    return false;
}

// The banner over the top of the window: the alert's title (and message), in the palette's
// highlight colours; it closes after kBannerSeconds on the run loop's clock or on a click, and then
// the alert's delegate hears its one button.
class Banner final : public QLabel {
public:
    Banner(QWidget* window, ui::AlertView alert, ui::RunLoop* loop)
        : QLabel(window), alert_(std::move(alert)) {
        setObjectName(QStringLiteral("banner"));
        setAttribute(Qt::WA_DeleteOnClose);
        setAlignment(Qt::AlignCenter);
        setWordWrap(true);
        setCursor(Qt::PointingHandCursor);
        QString text = toQt(alert_.title());
        if (!alert_.message().empty()) {
            text += QLatin1Char('\n') + toQt(alert_.message());
        }
        setText(text);
        setAccessibleName(text);
        setStyleSheet(
            QStringLiteral("background: palette(highlight); color: "
                           "palette(highlighted-text); border-radius: 6px; "
                           "padding: 8px 16px;"));
        window->installEventFilter(this);
        place();
        show();
        raise();
        QAccessibleEvent alertEvent(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&alertEvent);
        if (loop != nullptr) {
            timer_ = loop->scheduledTimer(QtAlertPresenter::kBannerSeconds, false,
                                          [this](ui::Timer& /*timer*/) { dismiss(); });
        }
    }
    ~Banner() override {
        if (timer_ != nullptr) {
            timer_->invalidate();
        }
    }

protected:
    void mousePressEvent(QMouseEvent* /*event*/) override { dismiss(); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize) {
            place();
        }
        return false;
    }

private:
    void place() {
        QWidget* window = parentWidget();
        const int width = std::min(window->width() - 24, std::max(240, sizeHint().width()));
        const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
        setGeometry((window->width() - width) / 2, 34, width, height);
    }
    void dismiss() {
        if (done_) {
            return;
        }
        done_ = true;
        hide();
        const std::int64_t cancel = alert_.cancelButtonIndex();
        alert_.clickButtonAtIndex(cancel >= 0 ? cancel : 0);
        deleteLater();
    }

    ui::AlertView alert_;
    std::shared_ptr<ui::Timer> timer_;
    bool done_ = false;
};

}  // namespace

void QtAlertPresenter::present(const ui::AlertView& alert) {
    QWidget* parent = parent_ ? parent_() : nullptr;
    if (parent != nullptr && parent->isVisible() && isSuccess(alert)) {
        new Banner(parent->window(), alert, loop_ ? loop_() : nullptr);
        return;
    }
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("alert"));
    static qlonglong sequence = 0;
    box->setProperty("zelAlertSequence", ++sequence);
    // The title is said once, in the box; the window bar names the application.
    box->setWindowTitle(QApplication::applicationDisplayName());
    box->setText(toQt(alert.title()));
    if (!alert.message().empty()) {
        box->setInformativeText(toQt(alert.message()));
    }
    box->setIcon(QMessageBox::NoIcon);
    const auto& titles = alert.buttonTitles();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const bool cancel = static_cast<std::int64_t>(i) == alert.cancelButtonIndex();
        QPushButton* button = box->addButton(
            toQt(titles[i]), cancel ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
        button->setProperty(kIndexProperty, static_cast<qlonglong>(i));
        if (cancel) {
            box->setEscapeButton(button);
        }
        if (i + 1 == titles.size()) {
            box->setDefaultButton(button);
        }
    }
    // The alert travels with the box; the delegate learns the index once the box is closed.
    QObject::connect(box, &QDialog::finished, box, [box, alert](int) {
        QAbstractButton* clicked = box->clickedButton();
        if (clicked == nullptr) {
            return;
        }
        const QVariant index = clicked->property(kIndexProperty);
        if (index.isValid()) {
            alert.clickButtonAtIndex(index.toLongLong());
        }
    });
    box->open();
}

QList<QLabel*> QtAlertPresenter::visibleBanners() {
    QList<QLabel*> banners;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        for (QLabel* banner : widget->findChildren<QLabel*>(QStringLiteral("banner"))) {
            if (banner->isVisible()) {
                banners.push_back(banner);
            }
        }
    }
    return banners;
}

QList<QMessageBox*> QtAlertPresenter::visibleAlerts() {
    QList<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->isVisible() && box->objectName() == QLatin1String("alert")) {
            boxes.push_back(box);
        }
    }
    // The order of topLevelWidgets says nothing about which box opened first, so the stored
    // numbers decide.
    std::sort(boxes.begin(), boxes.end(), [](QMessageBox* a, QMessageBox* b) {
        return a->property("zelAlertSequence").toLongLong() <
               b->property("zelAlertSequence").toLongLong();
    });
    return boxes;
}

}  // namespace zel::qt
