/*
 * Turns a storyboard scene into live views: loadView() builds the form, finds the widget for each
 * described element by object name, wraps it in the adapter for its kind and hands that to the
 * controller as outlet and source of actions. A scene whose parent is a tab bar goes into its
 * tab's page, which can be found only after the tab bar's own view is loaded. Gaps are logged and
 * not fatal: a missing form becomes an empty widget, and an element without a fitting widget is
 * skipped.
 */
#include "qt/QtViewFactory.h"

#include "qt/QtConventions.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/Log.h"
#include "qt/QtDisplay.h"
#include "qt/QtViews.h"

namespace zel::qt {

namespace {

const char* kindName(ui::ElementKind kind) {
    switch (kind) {
        case ui::ElementKind::Label:
            return "label";
        case ui::ElementKind::TextField:
            return "text field";
        case ui::ElementKind::ImageView:
            return "image view";
        case ui::ElementKind::WebView:
            return "web view";
        case ui::ElementKind::Button:
            return "button";
        case ui::ElementKind::Control:
            return "control";
        case ui::ElementKind::View:
            break;
    }
    return "view";
}

// The adapter for `widget` as an element of `kind`; nullptr when the widget is of another kind.
std::unique_ptr<ui::View> bind(ui::ElementKind kind, QWidget* widget) {
    // The casts protect the adapters' typed pointers. Web view, control and plain view accept any
    // widget, so only the other kinds can fail. Labels and image views both sit on a QLabel; the
    // element's kind alone tells them apart.
    switch (kind) {
        case ui::ElementKind::Label:
            if (auto* label = qobject_cast<QLabel*>(widget)) {
                return std::make_unique<QtLabel>(label);
            }
            return nullptr;
        case ui::ElementKind::TextField:
            if (auto* field = qobject_cast<QLineEdit*>(widget)) {
                return std::make_unique<QtTextField>(field);
            }
            return nullptr;
        case ui::ElementKind::ImageView:
            if (auto* label = qobject_cast<QLabel*>(widget)) {
                return std::make_unique<QtImageView>(label);
            }
            return nullptr;
        case ui::ElementKind::WebView:
            return std::make_unique<QtWebView>(widget);
        case ui::ElementKind::Button:
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
                return std::make_unique<QtButton>(button);
            }
            return nullptr;
        case ui::ElementKind::Control:
            return std::make_unique<QtControl>(widget);
        case ui::ElementKind::View:
            break;
    }
    return std::make_unique<QtView>(widget);
}

// The tab page that `controller`'s scene goes into when it is a tab of a loaded tab bar.
QWidget* tabPageFor(ui::ViewController& controller) {
    // With nullptr the scene's top widget gets no parent. That is the result for a controller
    // outside a tab bar, a tab bar not shown by a QTabWidget, and a controller missing from the
    // tab bar's children.
    auto* tabs = dynamic_cast<ui::TabBarController*>(controller.parentViewController());
    if (tabs == nullptr) {
        return nullptr;
    }
    auto* tabWidget = qobject_cast<QTabWidget*>(QtDisplay::widgetOf(*tabs));
    if (tabWidget == nullptr) {
        return nullptr;
    }
    const auto& children = tabs->viewControllers();
    auto it = std::find_if(children.begin(), children.end(),
                           [&controller](const auto& c) { return c.get() == &controller; });
    if (it == children.end()) {
        return nullptr;
    }
    // Pages and child controllers must be in the same order, since the position is the page index:
    // the third child goes into page 2. A position without a page gives nullptr.
    return tabWidget->widget(static_cast<int>(it - children.begin()));
}

void connectTabs(QTabWidget* tabWidget, ui::ViewController& controller) {
    auto* tabs = dynamic_cast<ui::TabBarController*>(&controller);
    if (tabs == nullptr) {
        return;
    }
    // The connection ends with tabWidget, but tabs is a plain pointer: the controller must live as
    // long as the widget can change tabs.
    QObject::connect(
        tabWidget, &QTabWidget::currentChanged, tabWidget, [tabs, tabWidget](int index) {
            // Qt reports -1 when no tab is left. The equality test also ends the echo of
            // setCurrentIndex() below: with the controller at 0 and a change to 2 before it has
            // appeared, the tab is set back to 0, this runs again with 0 and returns.
            if (index < 0 || static_cast<std::size_t>(index) == tabs->selectedIndex()) {
                return;
            }
            if (!tabs->isAppeared()) {
                // Not on screen yet: the controller's choice stands.
                tabWidget->setCurrentIndex(static_cast<int>(tabs->selectedIndex()));
                return;
            }
            tabs->setSelectedIndex(static_cast<std::size_t>(index));
        });
}

}  // namespace

std::unique_ptr<ui::View> QtViewFactory::loadView(const ui::StoryboardDescription& storyboard,
                                                  const ui::SceneDescription& scene,
                                                  ui::ViewController& controller) {
    QWidget* page = tabPageFor(controller);
    QWidget* top = buildForm(scene.identifier, page);
    if (top == nullptr) {
        logf("storyboard %s: no layout file for %s", storyboard.name.c_str(),
             scene.identifier.c_str());
        top = new QWidget(page);
    }
    if (page != nullptr) {
        // A page without a layout gets one without margins, so the scene fills it and follows its
        // size. An existing layout is reused as it is.
        if (page->layout() == nullptr) {
            auto* layout = new QVBoxLayout(page);
            layout->setContentsMargins(0, 0, 0, 0);
        }
        page->layout()->addWidget(top);
    }
    auto root = std::make_unique<QtRootView>(scene.identifier, top);
    for (const auto& element : scene.elements) {
        const QString name = QString::fromStdString(element.name);
        // findChild() searches only below top, so the top widget's own name is compared first.
        QWidget* widget = top->objectName() == name ? top : top->findChild<QWidget*>(name);
        std::unique_ptr<ui::View> bound = widget != nullptr ? bind(element.kind, widget) : nullptr;
        if (bound == nullptr) {
            logf("storyboard %s: %s has no %s named %s", storyboard.name.c_str(),
                 scene.identifier.c_str(), kindName(element.kind), element.name.c_str());
            continue;
        }
        bound->setName(element.name);
        // Hidden before the image name is set below: QtImageView then postpones the drawing until
        // it is shown. An element not marked hidden keeps the state its form gave it.
        if (element.hidden) {
            bound->setHidden(true);
        }
        // The storyboard is the one place of the control titles, for every face.
        if (auto* button = dynamic_cast<ui::Button*>(bound.get());
            button && !element.text.empty()) {
            button->setTitle(element.text);
        }
        if (auto* image = dynamic_cast<ui::ImageView*>(bound.get());
            image && !element.image.empty()) {
            image->setImageName(element.image);
        }
        // Adapters go directly under root, however deep their widgets sit in the form. root owns
        // them from here on, and the returned pointer is what outlets and actions use.
        ui::View* view = root->addSubview(std::move(bound));
        (void)controller.connectOutlet(element.name, view);
        if (!element.action.empty()) {
            if (auto* control = dynamic_cast<ui::Control*>(view)) {
                // The name is copied because the handler runs long after this loop. The controller
                // is captured by reference and must outlive the control.
                const std::string action = element.action;
                control->addAction([&controller, action](ui::Control& sender) {
                    if (!controller.sendAction(action, &sender)) {
                        logf("action %s: not declared by the controller", action.c_str());
                    }
                });
            }
        }
    }
    for (const auto& missing : controller.unconnectedOutlets()) {
        logf("storyboard %s: outlet %s of %s is not connected", storyboard.name.c_str(),
             missing.c_str(), scene.identifier.c_str());
    }
    if (auto* tabWidget = qobject_cast<QTabWidget*>(top)) {
        connectTabs(tabWidget, controller);
    }
    // Runs last, on widgets that already have their titles and hidden states.
    applyConventions(scene.identifier, top);
    return root;
}

}  // namespace zel::qt
