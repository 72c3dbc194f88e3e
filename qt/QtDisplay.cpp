/*
 * Keeps one top-level window in step with the view controllers. show() puts a root's widget into
 * the window's stacked layout, selectionChanged() brings the selected tab's content into its page,
 * and both normally send the appear event through a paint watch. The window and its layout are
 * made together by the first window() call, so stack_ is null until then. Dropping the old root
 * and reporting a paint go through zero-length timers, outside the event that caused them. The
 * callbacks that report an appearance therefore check that their screen is still the current one
 * before they use its controller.
 */
#include "qt/QtDisplay.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QKeySequence>
#include <QLayout>
#include <QSettings>
#include <QShortcut>
#include <QStackedLayout>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/Log.h"
#include "qt/QtForms.h"
#include "qt/QtViews.h"

namespace zel::qt {

namespace {

// Waits for the first paint of one widget, then removes itself.
class FirstPaintWatch final : public QObject {
public:
    // The watch is a child of the widget it watches, so a widget destroyed before its first paint
    // takes the watch along and `deliver` never runs.
    FirstPaintWatch(QWidget* watched, std::function<void()> deliver)
        : QObject(watched), deliver_(std::move(deliver)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && deliver_) {
            watched->removeEventFilter(this);
            // After the paint has been flushed to the screen, not inside it.
            QTimer::singleShot(0, watched, std::move(deliver_));
            // A moved-from std::function has an unspecified value, so it is emptied here; the test
            // above then lets only one paint deliver.
            deliver_ = nullptr;
            // The filter is still running inside this object, so its deletion has to wait for the
            // event loop.
            deleteLater();
        }
        // The paint event goes on to the widget; answering true would swallow it and leave the
        // first frame undrawn.
        return false;
    }

private:
    std::function<void()> deliver_;
};

}  // namespace

QtDisplay::QtDisplay() = default;

// The body runs before window_ is destroyed, so the geometry can still be read. If no window was
// ever made, the file keeps what it had. `keepInitialSize` stops only the reading of the file, not
// this write.
QtDisplay::~QtDisplay() {
    if (window_ != nullptr && !geometryFile.empty()) {
        QSettings kept(QString::fromStdString(geometryFile), QSettings::IniFormat);
        kept.setValue(QStringLiteral("window/geometry"), window_->saveGeometry());
    }
}

QWidget* QtDisplay::window() {
    if (window_ == nullptr) {
        window_ = std::make_unique<QWidget>();
        window_->setObjectName(QStringLiteral("zeltokenWindow"));
        window_->setWindowTitle(QStringLiteral("zeltoken"));
        stack_ = new QStackedLayout(window_.get());
        stack_->setContentsMargins(0, 0, 0, 0);
        // The size is set first as the fallback: with nothing stored, restoreGeometry gets an
        // empty array, refuses it, and the window stays at initialSize, 420 by 320 by default.
        window_->resize(initialSize);
        if (!geometryFile.empty() && !keepInitialSize) {
            const QSettings kept(QString::fromStdString(geometryFile), QSettings::IniFormat);
            (void)window_->restoreGeometry(
                kept.value(QStringLiteral("window/geometry")).toByteArray());
        }
        auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), window_.get());
        quit->setObjectName(QStringLiteral("quitShortcut"));
        // With the application context the shortcut also works while another window of the app,
        // such as a dialog, has the focus.
        quit->setContext(Qt::ApplicationShortcut);
        QObject::connect(quit, &QShortcut::activated, window_.get(), [this] {
            if (onQuit) {
                onQuit();
            } else {
                QCoreApplication::quit();
            }
        });
    }
    return window_.get();
}

QWidget* QtDisplay::currentRootWidget() const {
    return stack_ != nullptr ? stack_->currentWidget() : nullptr;
}

QWidget* QtDisplay::widgetOf(ui::ViewController& controller) {
    return QtForm::widgetOf(controller);
}

void QtDisplay::afterFirstPaint(QWidget* watched, std::function<void()> deliver) {
    new FirstPaintWatch(watched, std::move(deliver));
}

void QtDisplay::show(ui::Window& /*window*/, ui::ViewController& root) {
    root.loadViewIfNeeded();
    QWidget* widget = widgetOf(root);
    if (widget == nullptr) {
        logLine("display: the root screen has no widget");
        root.notifyDidAppear(false);
        return;
    }
    // For a tab bar the wait is for the selected tab's own content, since that is the part whose
    // first frame the user is waiting for.
    QWidget* watched = widget;
    if (auto* tabs = dynamic_cast<ui::TabBarController*>(&root)) {
        placeSelectedChild(*tabs);
        if (ui::ViewController* child = tabs->selectedViewController()) {
            if (QWidget* page = widgetOf(*child)) {
                watched = page;
            }
        }
    }
    // Called for its effect: it makes stack_, which the next lines use.
    window();
    if (stack_->indexOf(widget) < 0) {
        stack_->addWidget(widget);
    }
    stack_->setCurrentWidget(widget);
    // The previous root leaves the window once the event that replaced it is over (a segue
    // comes from one of its own buttons); its controller still owns it.
    QPointer<QWidget> current(widget);
    QTimer::singleShot(0, window_.get(), [this, current] {
        // Backwards, because removing a widget shifts the ones after it: with three widgets and
        // number 2 current, 1 goes and then 0, and no index is skipped.
        for (int i = stack_->count() - 1; i >= 0; --i) {
            QWidget* other = stack_->widget(i);
            if (other != current.data()) {
                stack_->removeWidget(other);
                other->hide();
                other->setParent(nullptr);
            }
        }
    });
    // A hidden window gets no paint event, so a watch would not fire. A timer takes the paint's
    // place, and onFirstPaint still comes before the appear event and can withhold it.
    if (startHidden && !firstPaintSeen_) {
        // Started to the tray: nothing is painted until the user opens the window.
        firstPaintSeen_ = true;
        QTimer::singleShot(0, window_.get(), [this, &root, current] {
            if (current == nullptr || stack_->currentWidget() != current.data()) {
                return;
            }
            window_->setWindowIcon(QIcon(namedImage("app_icon")));
            if (onFirstPaint && !onFirstPaint()) {
                return;
            }
            root.notifyDidAppear(false);
        });
        return;
    }
    if (!window_->isVisible()) {
        window_->show();
    }
    // `root` is held by reference, so the check on its widget has to come before any use of it. A
    // root replaced before its paint returns without setting firstPaintSeen_, which leaves
    // onFirstPaint to the root that follows.
    afterFirstPaint(watched, [this, &root, current] {
        if (current == nullptr || stack_->currentWidget() != current.data()) {
            return;  // replaced before it was painted
        }
        if (!firstPaintSeen_) {
            firstPaintSeen_ = true;
            // The icon is drawn once the first frame is out: nothing of it is on the way to the
            // first screen.
            QTimer::singleShot(0, window_.get(),
                               [this] { window_->setWindowIcon(QIcon(namedImage("app_icon"))); });
            if (onFirstPaint && !onFirstPaint()) {
                return;
            }
        }
        root.notifyDidAppear(false);
    });
}

// Loads the selected controller's view and makes the tab widget show it. A form built straight
// into its tab page already has that page as parent and is not added again.
void QtDisplay::placeSelectedChild(ui::TabBarController& tabs) {
    auto* tabWidget = qobject_cast<QTabWidget*>(widgetOf(tabs));
    ui::ViewController* child = tabs.selectedViewController();
    if (tabWidget == nullptr || child == nullptr) {
        return;
    }
    child->loadViewIfNeeded();
    const int index = static_cast<int>(tabs.selectedIndex());
    QWidget* page = tabWidget->widget(index);
    QWidget* content = widgetOf(*child);
    if (page != nullptr && content != nullptr && content->parentWidget() != page) {
        if (page->layout() == nullptr) {
            auto* layout = new QVBoxLayout(page);
            layout->setContentsMargins(0, 0, 0, 0);
        }
        page->layout()->addWidget(content);
    }
    // Changing the index emits currentChanged; the handler connected in qt/QtForms.cpp finds it
    // equal to the controller's index and stops there, so the two do not call each other in a
    // loop.
    if (tabWidget->currentIndex() != index) {
        tabWidget->setCurrentIndex(index);
    }
}

void QtDisplay::selectionChanged(ui::TabBarController& tabs) {
    if (!tabs.isViewLoaded()) {
        return;
    }
    placeSelectedChild(tabs);
    ui::ViewController* child = tabs.selectedViewController();
    if (child == nullptr) {
        return;
    }
    QWidget* content = widgetOf(*child);
    QPointer<QWidget> tabsWidget(widgetOf(tabs));
    if (content == nullptr || tabsWidget == nullptr) {
        child->notifyDidAppear(false);
        return;
    }
    // `tabsWidget` is tested first because `tabs` may be gone once its widget is. `child` is only
    // compared until it proves to be the selected controller, so a stale pointer is not followed.
    afterFirstPaint(content, [&tabs, child, tabsWidget] {
        if (tabsWidget == nullptr || !tabs.isAppeared() || tabs.selectedViewController() != child) {
            return;  // another tab was selected before this one was painted
        }
        child->notifyDidAppear(false);
    });
}

}  // namespace zel::qt
