/*
 * Shows an alert as a QMessageBox that deletes itself on closing, and sends the chosen button's
 * index from the box's finished signal instead of waiting for it. Each button carries its index as
 * a property and each box a rising number, so both the answer and the list of visible boxes are
 * read back from the widgets and no list is kept here.
 */
#include "qt/QtAlertPresenter.h"

#include "qt/QtTranslation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>

namespace zel::qt {

namespace {

// The screens' texts in the app's language.
QString toQt(const std::string& text) {
    return translatedText(text);
}

}  // namespace

void QtAlertPresenter::present(const ui::AlertView& alert) {
    QWidget* parent = parent_ ? parent_() : nullptr;
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("alert"));
    static qlonglong sequence = 0;
    // The counter is static, so boxes from different presenters share one sequence; visibleAlerts
    // sorts on it.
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
        // A cancel index outside the list, such as -1, matches no button, and then no escape
        // button is set here.
        const bool cancel = static_cast<std::int64_t>(i) == alert.cancelButtonIndex();
        QPushButton* button = box->addButton(
            toQt(titles[i]), cancel ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
        button->setProperty(kIndexProperty, static_cast<qlonglong>(i));
        if (cancel) {
            box->setEscapeButton(button);
        }
        // The last button answers Enter, even when it is the cancel button: of two titles, the one
        // at index 1.
        if (i + 1 == titles.size()) {
            box->setDefaultButton(button);
        }
    }
    // The alert travels with the box; the delegate learns the index once the box is closed.
    QObject::connect(box, &QDialog::finished, box, [box, alert](int) {
        // No clicked button means the box closed without a choice, and no index is sent.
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
