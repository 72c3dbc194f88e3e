#pragma once
// The ui:: views bound to Qt widgets. Each adapter keeps the ui:: state (the base) and mirrors
// every change onto its widget; text fields read what the user typed from the widget. The
// widgets belong to the form's top widget, which the form owns (qt/QtForms.h): the adapters only
// watch them (a widget already gone is skipped).
#include <QPalette>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "qt/QtConventions.h"

#include "ui/View.h"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QTabWidget;

namespace zel::qt {

// Mirrors hidden onto the widget.
template <typename Base, typename W>
class Bound : public Base {
public:
    explicit Bound(W* widget) : widget_(widget) { Base::setHidden(widget->isHidden()); }
    void setHidden(bool hidden) override {
        Base::setHidden(hidden);
        if (widget_ != nullptr) {
            widget_->setHidden(hidden);
        }
    }
    W* widget() const { return widget_.data(); }

protected:
    QPointer<W> widget_;
};

// A label the form starts hidden takes its style sheet (the form's "styleSheetWhenShown") when the
// screen first shows it: setting a style sheet parses it and puts a style sheet style on the
// label, work that would only delay the first frame while the label is not on it.
class QtLabel final : public Bound<ui::Label, QLabel> {
public:
    explicit QtLabel(QLabel* label);
    void setText(const std::string& text) override;
    void setHidden(bool hidden) override;
    // The label's accessible name follows its text from now on (else it keeps the form's).
    void nameFollowsText(AccessibleNameOf nameOf);

    // The dynamic property of a form's label that holds its deferred style sheet.
    static constexpr const char* kStyleSheetWhenShown = "styleSheetWhenShown";

private:
    void applyStyleSheetWhenShown();

    std::optional<AccessibleNameOf> nameOf_;
};

class QtTextField final : public Bound<ui::TextField, QLineEdit> {
public:
    explicit QtTextField(QLineEdit* field);
    ~QtTextField() override;
    std::string text() const override;
    void setText(const std::string& text) override;
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;

private:
    QPointer<QObject> focusWatch_;
};

// The image is drawn when the view is first shown (the overlay starts hidden, and drawing it
// would only delay the first frame).
class QtImageView final : public Bound<ui::ImageView, QLabel> {
public:
    using Bound::Bound;
    void setImageName(const std::string& name) override;
    void setHidden(bool hidden) override;

private:
    void applyImage();
    bool imagePending_ = false;
    QPointer<QObject> resizeWatch_;
};

// The web page view. The browser engine is heavy, so it is created on the first loadRequest
// (the help screen's view loads only when its tab is first shown) inside the placeholder
// widget that the layout file provides.
class QtWebView final : public Bound<ui::WebView, QWidget> {
public:
    using Bound::Bound;
    void loadRequest(const std::string& url) override;
    // The engine's view once created (nullptr before, or when no engine could be loaded).
    QWidget* engineView() const { return engine_.data(); }
    // Links of a scheme other than http(s) the help pages did not follow (this process).
    static int refusedLinks() { return refusedLinks_; }

    // The help page built into the app, with the line that says it is the local copy first;
    // the view shows it in place of the engine's error page when the page cannot be loaded.
    // In `palette`'s colours: the page's own style follows them (a dark palette, a dark page).
    static QString localCopy(const QPalette& palette = QPalette());
    static constexpr const char* kLocalCopyNote = "无法连接服务，这是帮助页面的本地副本";
    // The engine view's property that is true once it shows the local copy.
    static constexpr const char* kShowsLocalCopy = "zelShowsLocalCopy";

private:
    QPointer<QWidget> engine_;
    static inline int refusedLinks_ = 0;
};

// A button: a click sends the action; a title is shown in the app's language.
class QtButton final : public Bound<ui::Button, QAbstractButton> {
public:
    explicit QtButton(QAbstractButton* button);
    std::string title() const override;
    void setTitle(const std::string& title) override;
    void setEnabled(bool enabled) override;
};

// Any widget as a control: a mouse press and release inside it (not consumed by a child)
// sends the action. Used for the background that hides the keyboard.
class QtControl final : public Bound<ui::Control, QWidget> {
public:
    explicit QtControl(QWidget* widget);
    ~QtControl() override;
    void setEnabled(bool enabled) override;

private:
    QPointer<QObject> tapWatch_;
};

// The named image of the application's resources, drawn in code ("info_back": the overlay's
// background; "app_icon": the window icon). A null pixmap for an unknown name.
// Drawn in `palette`'s colours where it has any.
// `size` and `ratio`: the size to draw it at where it has no size of its own.
QPixmap namedImage(const std::string& name, const QPalette& palette = QPalette(),
                   QSize size = QSize(), qreal ratio = 1.0);

}  // namespace zel::qt
