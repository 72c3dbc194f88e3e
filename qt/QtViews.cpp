#include "qt/QtViews.h"

#include "qt/QtTranslation.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QRegularExpression>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/Log.h"
#include "qt/QtConventions.h"
#include "qt/WebViewPlugin.h"

namespace zel::qt {

namespace {

// The length is passed along so that a zero byte inside the text does not cut it short.
QString toQt(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string fromQt(const QString& text) {
    return text.toUtf8().toStdString();
}

// Runs `onEvent` for the events of one object; returns what it returns (true: consumed).
class EventWatch final : public QObject {
public:
    // The watch is a child of the object it watches and is deleted with it. If the handler
    // captures something that may go earlier, its owner has to delete the watch, as the
    // destructors of QtTextField and QtControl do.
    EventWatch(QObject* watched, std::function<bool(QObject*, QEvent*)> onEvent)
        : QObject(watched), onEvent_(std::move(onEvent)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override { return onEvent_(watched, event); }

private:
    std::function<bool(QObject*, QEvent*)> onEvent_;
};

// The info card in `palette`'s colours, `size` (device-independent pixels) at `ratio` device
// pixels each: the base colour with the highlight's border, so that the window text on it reads
// in light and dark palettes alike; drawn at the label's own size, so nothing is stretched.
QPixmap drawInfoBack(const QPalette& palette, QSize size, qreal ratio) {
    if (size.isEmpty()) {
        size = QSize(320, 48);
    }
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(QPointF(0, 0), QSizeF(size)).adjusted(1.5, 1.5, -1.5, -1.5);
    const qreal radius = std::min<qreal>(12.0, card.height() / 3);
    QPainterPath path;
    path.addRoundedRect(card, radius, radius);
    p.fillPath(path, palette.color(QPalette::Base));
    p.setPen(QPen(palette.color(QPalette::Highlight), 2));
    p.drawPath(path);
    // A small handset mark at the left edge, as tall as half the card.
    const qreal h = card.height() * 0.56;
    const QRectF phone(card.left() + 14, card.center().y() - h / 2, h * 0.6, h);
    p.setPen(Qt::NoPen);
    p.setBrush(palette.color(QPalette::Highlight));
    p.drawRoundedRect(phone, 3, 3);
    p.setBrush(palette.color(QPalette::Base));
    p.drawRect(phone.adjusted(phone.width() * 0.18, h * 0.15, -phone.width() * 0.18, -h * 0.15));
    return pixmap;
}

QPixmap drawAppIcon() {
    QPixmap pixmap(128, 128);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x5f, 0xae));
    p.drawRoundedRect(QRectF(4, 4, 120, 120), 26, 26);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(38, 18, 52, 92), 10, 10);
    p.setBrush(QColor(0x1f, 0x5f, 0xae));
    p.drawRect(QRectF(45, 30, 38, 62));
    p.setBrush(QColor(0xff, 0xc8, 0x3d));
    for (int i = 0; i < 3; ++i) {
        // Left edges at 50, 61 and 72: the last dot ends at 80, inside the screen, which spans 45
        // to 83.
        p.drawEllipse(QRectF(50 + i * 11, 56, 8, 8));
    }
    return pixmap;
}

}  // namespace

QPixmap namedImage(const std::string& name, const QPalette& palette, QSize size, qreal ratio) {
    if (name == "info_back") {
        return drawInfoBack(palette, size, ratio);
    }
    if (name == "app_icon") {
        static const QPixmap icon = drawAppIcon();
        return icon;
    }
    return {};
}

QtLabel::QtLabel(QLabel* label) : Bound(label) {
    // The base is called by name: the form's text reaches the ui:: side without being written back
    // to the widget.
    ui::Label::setText(fromQt(label->text()));
    // isHidden() is false for a label whose window is merely not open yet. Such a label may never
    // get a setHidden(false), so its waiting style sheet is applied now.
    if (!label->isHidden()) {
        applyStyleSheetWhenShown();
    }
}

void QtLabel::setHidden(bool hidden) {
    if (!hidden) {
        applyStyleSheetWhenShown();  // before it is shown: its first frame is styled
    }
    Bound::setHidden(hidden);
}

void QtLabel::applyStyleSheetWhenShown() {
    if (widget_ == nullptr) {
        return;
    }
    const QVariant sheet = widget_->property(kStyleSheetWhenShown);
    if (sheet.isValid()) {
        // An invalid QVariant removes the dynamic property, so the sheet is applied once and later
        // showings find nothing to do.
        widget_->setProperty(kStyleSheetWhenShown, QVariant());
        widget_->setStyleSheet(sheet.toString());
    }
}

void QtLabel::setText(const std::string& text) {
    ui::Label::setText(text);
    if (widget_ != nullptr) {
        widget_->setText(toQt(text));
        if (nameOf_) {
            widget_->setAccessibleName(accessibleNameFor(*nameOf_, widget_->text()));
        }
    }
}

void QtLabel::nameFollowsText(AccessibleNameOf nameOf) {
    // From here on setText() renews the accessible name with each text; the call below covers the
    // text already shown.
    nameOf_ = nameOf;
    if (widget_ != nullptr) {
        widget_->setAccessibleName(accessibleNameFor(nameOf, widget_->text()));
    }
}

QtTextField::QtTextField(QLineEdit* field) : Bound(field) {
    ui::TextField::setText(fromQt(field->text()));
    // Focus taken by the user (a click, the tab key) makes the field the first responder too.
    focusWatch_ = new EventWatch(field, [this](QObject*, QEvent* event) {
        // becomeFirstResponder() updates the base before it calls setFocus(), so the FocusIn that
        // follows finds the field already first responder and stops here. The base's version is
        // called because the widget has the focus already.
        if (event->type() == QEvent::FocusIn && !ui::TextField::isFirstResponder()) {
            ui::TextField::becomeFirstResponder();
        }
        // Not consumed: the field still needs the event for its cursor.
        return false;
    });
}

QtTextField::~QtTextField() {
    // The watch's handler captures this, and the widget may live on. If the widget went first, the
    // watch went with it and there is nothing left to delete.
    delete focusWatch_.data();
}

std::string QtTextField::text() const {
    // What the user types is only in the widget; the base holds the text last set by code.
    return widget_ != nullptr ? fromQt(widget_->text()) : ui::TextField::text();
}

void QtTextField::setText(const std::string& text) {
    ui::TextField::setText(text);
    if (widget_ != nullptr) {
        widget_->setText(toQt(text));
    }
}

bool QtTextField::becomeFirstResponder() {
    const bool taken = ui::TextField::becomeFirstResponder();
    if (widget_ != nullptr) {
        widget_->setFocus(Qt::OtherFocusReason);
    }
    return taken;
}

bool QtTextField::resignFirstResponder() {
    const bool resigned = ui::TextField::resignFirstResponder();
    if (widget_ != nullptr && widget_->hasFocus()) {
        widget_->clearFocus();
    }
    return resigned;
}

void QtImageView::setImageName(const std::string& name) {
    ui::ImageView::setImageName(name);
    // A hidden view only notes the name. Set to info_back and then to app_icon while hidden, it
    // draws app_icon alone, when it is shown.
    imagePending_ = true;
    if (!isHidden()) {
        applyImage();
    }
}

void QtImageView::setHidden(bool hidden) {
    if (!hidden && imagePending_) {
        applyImage();
    }
    Bound::setHidden(hidden);
}

void QtImageView::applyImage() {
    imagePending_ = false;
    QLabel* label = widget_.data();
    if (label == nullptr) {
        return;
    }
    label->setPixmap(
        namedImage(imageName(), label->palette(), label->size(), label->devicePixelRatioF()));
    if (resizeWatch_ == nullptr) {
        // Drawn again at each new size (the pixmap is not stretched: scaledContents is off).
        label->setScaledContents(false);
        resizeWatch_ = new EventWatch(label, [this](QObject*, QEvent* event) {
            if ((event->type() == QEvent::Resize || event->type() == QEvent::PaletteChange) &&
                !isHidden()) {
                applyImage();
            }
            return false;
        });
    }
}

void QtWebView::loadRequest(const std::string& url) {
    ui::WebView::loadRequest(url);
    if (widget_ == nullptr) {
        return;
    }
    WebViewPlugin* plugin = webViewPlugin();
    if (plugin == nullptr) {
        if (widget_->findChild<QLabel*>(QStringLiteral("webUnavailable")) == nullptr) {
            auto* note = new QLabel(translatedText("帮助页面无法显示"), widget_);
            note->setObjectName(QStringLiteral("webUnavailable"));
            note->setAlignment(Qt::AlignCenter);
            widget_->layout() != nullptr ? widget_->layout()->addWidget(note) : note->show();
        }
        return;
    }
    if (engine_ == nullptr) {
        engine_ = plugin->createView(widget_, [](const QUrl& refused) {
            // The scheme only: the rest of the link is the network's text.
            logf("help page: a link with the scheme \"%s\" was not opened (http and https only)",
                 refused.scheme().left(32).toUtf8().constData());
            ++refusedLinks_;
        });
        engine_->setObjectName(QStringLiteral("webEngineView"));
        if (widget_->layout() == nullptr) {
            auto* layout = new QVBoxLayout(widget_);
            layout->setContentsMargins(0, 0, 0, 0);
        }
        widget_->layout()->addWidget(engine_);
        // The state lives on the engine's view, which may outlive this object.
        plugin->onLoadFinished(engine_, [view = QPointer<QWidget>(engine_), plugin](bool ok) {
            // Once: the local copy itself loads without the service.
            if (ok || view == nullptr || view->property(kShowsLocalCopy).toBool()) {
                return;
            }
            logLine("help page: the service's page did not load; showing the local copy");
            view->setProperty(kShowsLocalCopy, true);
            plugin->showHtml(view, localCopy(view->palette()), QUrl(QStringLiteral("qrc:/help/")));
        });
    }
    plugin->load(engine_, QUrl(toQt(url)));
}

QString QtWebView::localCopy(const QPalette& palette) {
    QFile file(QStringLiteral(":/help/default.html"));
    QString page = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                                  : QStringLiteral("<html><body></body></html>");
    const QString note =
        QStringLiteral(
            "<p id=\"zel-local-copy\" style=\"background:%2;color:%3;"
            "border:1px solid %4;padding:8px;border-radius:4px\">%1</p>")
            .arg(translatedText(kLocalCopyNote).toHtmlEscaped(),
                 palette.color(QPalette::AlternateBase).name(),
                 palette.color(QPalette::Text).name(), palette.color(QPalette::Mid).name());
    // The page's colours give way to the palette's (the page's own are for a light one).
    const QString colours =
        QStringLiteral(
            "<style>body{background:%1;color:%2}p.en,li .en{color:%2}"
            "h2{border-bottom-color:%3}a{color:%4}"
            ".note{background:%5;border-left-color:%4}</style>")
            .arg(palette.color(QPalette::Base).name(), palette.color(QPalette::Text).name(),
                 palette.color(QPalette::Mid).name(), palette.color(QPalette::Link).name(),
                 palette.color(QPalette::AlternateBase).name());
    const qsizetype headEnd = page.indexOf(QStringLiteral("</head>"), 0, Qt::CaseInsensitive);
    page.insert(headEnd >= 0 ? headEnd : 0, colours);
    const QRegularExpression body(QStringLiteral("<body[^>]*>"),
                                  QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = body.match(page);
    if (match.hasMatch()) {
        page.insert(match.capturedEnd(), note);
    } else {
        page.prepend(note);
    }
    return page;
}

QtButton::QtButton(QAbstractButton* button) : Bound(button) {
    ui::Button::setTitle(fromQt(button->text()));
    ui::Button::setEnabled(button->isEnabled());
    QObject::connect(button, &QAbstractButton::clicked, button, [this] { sendActions(); });
}

std::string QtButton::title() const {
    // This is the text on the button: after setTitle() under an English locale it is the
    // translation, not the string passed in.
    return widget_ != nullptr ? fromQt(widget_->text()) : ui::Button::title();
}

void QtButton::setTitle(const std::string& title) {
    ui::Button::setTitle(title);
    if (widget_ != nullptr) {
        widget_->setText(translatedText(title));
    }
}

void QtButton::setEnabled(bool enabled) {
    ui::Button::setEnabled(enabled);
    if (widget_ != nullptr) {
        widget_->setEnabled(enabled);
    }
}

QtControl::QtControl(QWidget* widget) : Bound(widget) {
    // The watch is the widget's child: it runs only while the widget lives.
    tapWatch_ = new EventWatch(widget, [this, widget](QObject*, QEvent* event) {
        if (event->type() == QEvent::MouseButtonPress) {
            // Accepting the press makes the release come here too.
            return true;
        }
        if (event->type() == QEvent::MouseButtonRelease && isEnabled()) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            // The press grabs the mouse, so the release arrives here even from outside and then
            // counts as cancelled. On a widget 100 wide and 40 high, a release at (50, 20) sends
            // the actions and one at (50, 45) does not.
            if (widget->rect().contains(mouse->position().toPoint())) {
                sendActions();
            }
            return true;
        }
        return false;
    });
}

QtControl::~QtControl() {
    // As in QtTextField, the handler captures this and must not outlive the adapter.
    delete tapWatch_.data();
}

void QtControl::setEnabled(bool enabled) {
    ui::Control::setEnabled(enabled);
    if (widget_ != nullptr) {
        widget_->setEnabled(enabled);
    }
}

}  // namespace zel::qt
