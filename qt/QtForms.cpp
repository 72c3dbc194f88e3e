/*
 * Builds the Qt widgets for each screen and hands them to its controller. Each build() sets up a
 * uic form, in the controller's tab page if it has one, wraps the widgets in adapters, passes
 * those to the screen's connect() and returns the form to the caller. The phone and password
 * screens then get the desktop conventions, which work on the raw widgets in `ui` and not on the
 * adapters. For the tab bar, build() instead ties the tab widget's current page to the
 * controller's selected index. The two label getters find the password form again through the
 * application's window.
 */
#include "qt/QtForms.h"

#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "qt/QtConventions.h"
#include "qt/QtInterfaceFont.h"
#include "qt/QtViews.h"
#include "screens/MavHelpViewController.h"
#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"
#include "screens/ZelReplacePhoneViewController.h"
#include "ui/Application.h"
#include "ui_MavHelpViewController.h"
#include "ui_ZelBindPhoneViewController.h"
#include "ui_ZelPassViewController.h"
#include "ui_ZelReplacePhoneViewController.h"
#include "ui_mainView.h"

namespace zel::qt {

// A derived form's members are destroyed before this base destructor runs, so the adapters are
// gone by the time the top widget and its children are deleted.
QtForm::~QtForm() {
    delete top_.data();
}

// Gives nullptr both for a controller without a form and for a form that is not a Qt one, since
// dynamic_cast passes null through.
QWidget* QtForm::widgetOf(const ui::ViewController& controller) {
    const auto* form = dynamic_cast<const QtForm*>(controller.form());
    return form != nullptr ? form->widget() : nullptr;
}

namespace {

// The page of the main tab view that `controller` goes into when it is a tab of a loaded tab
// bar; nullptr otherwise (a root screen).
QWidget* tabPageFor(const ui::ViewController& controller) {
    auto* tabs = dynamic_cast<ui::TabBarController*>(controller.parentViewController());
    if (tabs == nullptr) {
        return nullptr;
    }
    auto* tabWidget = qobject_cast<QTabWidget*>(QtForm::widgetOf(*tabs));
    if (tabWidget == nullptr) {
        return nullptr;
    }
    // Tab pages are matched to controllers by position: the second controller in the list gets
    // page 1. The order of pages in the main view's .ui file must therefore follow the order of
    // the controllers.
    const auto& children = tabs->viewControllers();
    auto it = std::find_if(children.begin(), children.end(),
                           [&controller](const auto& c) { return c.get() == &controller; });
    if (it == children.end()) {
        return nullptr;
    }
    return tabWidget->widget(static_cast<int>(it - children.begin()));
}

// The uic class of one .ui form set up on a new top widget (in its tab page, when it is one):
// constructed first, so that the adapters declared after it find the widgets made.
template <typename UiForm, typename Top = QWidget>
class UicForm : public QtForm {
protected:
    // The cast in the body is valid because the base was just given a new Top. With a null page
    // the widget has no parent and no layout is touched; with a page, the page's layout is made
    // once and sizes the form to it.
    explicit UicForm(QWidget* page) : QtForm(new Top(page)) {
        ui.setupUi(static_cast<Top*>(widget()));
        if (page != nullptr) {
            if (page->layout() == nullptr) {
                auto* layout = new QVBoxLayout(page);
                layout->setContentsMargins(0, 0, 0, 0);
            }
            page->layout()->addWidget(widget());
        }
    }

public:
    UiForm ui;
};

// The adapters take their pointers from `ui` in member initializers, which run after the base
// constructor has called setupUi. Moving that call out of the base would hand them pointers not
// yet set.
class BindForm final : public UicForm<Ui::ZelBindPhoneViewController> {
public:
    explicit BindForm(QWidget* page) : UicForm(page) {}
    QtControl background{widget()};
    QtTextField txtPhone{ui.txtPhone};
    QtTextField txtSecCode{ui.txtSecCode};
    QtButton BtnSendCode{ui.BtnSendCode};
    QtButton BtnBindPhone{ui.BtnBindPhone};
};

class ReplaceForm final : public UicForm<Ui::ZelReplacePhoneViewController> {
public:
    explicit ReplaceForm(QWidget* page) : UicForm(page) {}
    QtControl background{widget()};
    QtTextField txtPhone{ui.txtPhone};
    QtTextField txtSecCode{ui.txtSecCode};
    QtButton btnSendCode{ui.btnSendCode};
    QtButton btnBindPhone{ui.btnBindPhone};
};

// The copy button and the "copied" label have no adapter here because the screen does not drive
// them; passScreenConventions takes them directly from `ui`.
class PassForm final : public UicForm<Ui::ZelPassViewController> {
public:
    explicit PassForm(QWidget* page) : UicForm(page) {}
    QtLabel lblPass{ui.lblPass};
    QtLabel lblTime{ui.lblTime};
    QtImageView imgInfoBack{ui.imgInfoBack};
    QtLabel lblUserId{ui.lblUserId};
    QtLabel lblNextPass{ui.lblNextPass};
    QtLabel lblClockNotice{ui.lblClockNotice};
    QtLabel lblBindNotice{ui.lblBindNotice};
    QtButton RefrestOtp{ui.RefrestOtp};
    QtButton btnDisInfo{ui.btnDisInfo};
    QtButton btnDisHelp{ui.btnDisHelp};
};

class HelpForm final : public UicForm<Ui::MavHelpViewController> {
public:
    explicit HelpForm(QWidget* page) : UicForm(page) {}
    QtWebView webView{ui.webView};
};

// The top widget is a QTabWidget, which tabPageFor and QtDisplay::placeSelectedChild rely on when
// they cast the tab bar's widget.
class MainViewForm final : public UicForm<Ui::MainView, QTabWidget> {
public:
    MainViewForm() : UicForm(nullptr) {}
};

// The password screen's form in the window's tabs, or null.
const PassForm* shownPassForm() {
    const auto& window = ui::Application::shared().window();
    auto* tabs = window != nullptr
                     ? dynamic_cast<ui::TabBarController*>(window->rootViewController().get())
                     : nullptr;
    if (tabs == nullptr) {
        return nullptr;
    }
    // A tab whose view is not loaded has a null form, which the cast turns into null, so it is
    // passed over. The result is borrowed: it lives only as long as the controller keeps its form.
    for (const auto& child : tabs->viewControllers()) {
        if (auto* form = dynamic_cast<const PassForm*>(child->form())) {
            return form;
        }
    }
    return nullptr;
}

}  // namespace

// Null when the root is not a tab bar or the password tab has no Qt form yet, so callers have to
// test it before use.
QLabel* QtForms::shownCodeLabel() {
    const PassForm* form = shownPassForm();
    return form != nullptr ? form->ui.lblPass : nullptr;
}

QLabel* QtForms::shownCopiedLabel() {
    const PassForm* form = shownPassForm();
    return form != nullptr ? form->ui.lblCopied : nullptr;
}

std::unique_ptr<ui::Form> QtForms::build(ZelBindPhoneViewController& screen) {
    auto form = std::make_unique<BindForm>(tabPageFor(screen));
    screen.connect({.background = form->background,
                    .txtPhone = form->txtPhone,
                    .txtSecCode = form->txtSecCode,
                    .BtnSendCode = form->BtnSendCode,
                    .BtnBindPhone = form->BtnBindPhone});
    // The fields are filled by position: top, phone, code, send, bind, then the two labels.
    // Swapping the two buttons or the two fields would still compile and attach the conventions to
    // the wrong widget.
    phoneFormConventions(PhoneFormWidgets{form->widget(), form->ui.txtPhone, form->ui.txtSecCode,
                                          form->ui.BtnSendCode, form->ui.BtnBindPhone,
                                          form->ui.lblPhone, form->ui.lblSecCode});
    return form;
}

std::unique_ptr<ui::Form> QtForms::build(ZelReplacePhoneViewController& screen) {
    auto form = std::make_unique<ReplaceForm>(tabPageFor(screen));
    screen.connect({.background = form->background,
                    .txtPhone = form->txtPhone,
                    .txtSecCode = form->txtSecCode,
                    .btnSendCode = form->btnSendCode,
                    .btnBindPhone = form->btnBindPhone});
    phoneFormConventions(PhoneFormWidgets{form->widget(), form->ui.txtPhone, form->ui.txtSecCode,
                                          form->ui.btnSendCode, form->ui.btnBindPhone,
                                          form->ui.lblPhone, form->ui.lblSecCode});
    return form;
}

std::unique_ptr<ui::Form> QtForms::build(ZelPassViewController& screen) {
    auto form = std::make_unique<PassForm>(tabPageFor(screen));
    // The naming rules are set before connect(), so texts the screen sets from then on already
    // have the right accessible name. The code label "5 9 8 4 7 7 " is named by its digits,
    // 598477, while the next code keeps its leading words.
    form->lblPass.nameFollowsText(AccessibleNameOf::CodeDigits);
    form->lblTime.nameFollowsText(AccessibleNameOf::Countdown);
    form->lblUserId.nameFollowsText(AccessibleNameOf::Text);
    form->lblNextPass.nameFollowsText(AccessibleNameOf::NextCode);
    form->lblClockNotice.nameFollowsText(AccessibleNameOf::Text);
    form->lblBindNotice.nameFollowsText(AccessibleNameOf::Text);
    screen.connect({.lblPass = form->lblPass,
                    .lblTime = form->lblTime,
                    .imgInfoBack = form->imgInfoBack,
                    .lblUserId = form->lblUserId,
                    .lblNextPass = form->lblNextPass,
                    .lblClockNotice = form->lblClockNotice,
                    .lblBindNotice = form->lblBindNotice,
                    .RefrestOtp = form->RefrestOtp,
                    .btnDisInfo = form->btnDisInfo,
                    .btnDisHelp = form->btnDisHelp});
    // Filled by position, and six of the eight fields are QLabel pointers, so a wrong order would
    // compile unnoticed; keep it in step with PassScreenWidgets.
    passScreenConventions(PassScreenWidgets{
        form->widget(), form->ui.lblPass, form->ui.lblTime, form->ui.lblNextPass,
        form->ui.lblClockNotice, form->ui.lblCopied, form->ui.imgInfoBack, form->ui.btnCopy});
    // A braced list in a range-for needs a single element type, hence the cast to QLabel.
    for (QLabel* figures :
         {form->ui.lblPass, static_cast<QLabel*>(form->ui.lblTime), form->ui.lblNextPass}) {
        useEvenFigures(figures);
    }
    return form;
}

std::unique_ptr<ui::Form> QtForms::build(MavHelpViewController& screen) {
    auto form = std::make_unique<HelpForm>(tabPageFor(screen));
    screen.connect({.webView = form->webView});
    return form;
}

// The controller's index is the one that counts, and the tab widget follows it. When the user
// picks tab 1 while 0 is selected, the handler passes 1 to setSelectedIndex; a change that came
// from the controller already matches and is ignored.
std::unique_ptr<ui::Form> QtForms::build(ui::TabBarController& mainView) {
    auto form = std::make_unique<MainViewForm>();
    auto* tabWidget = static_cast<QTabWidget*>(form->widget());
    ui::TabBarController* tabs = &mainView;
    // The tab widget is also the connection's context, so the handler is disconnected when the
    // widget is destroyed.
    QObject::connect(
        tabWidget, &QTabWidget::currentChanged, tabWidget, [tabs, tabWidget](int index) {
            // QTabWidget reports -1 when it has no current page; testing that first keeps a
            // negative number out of the cast to an unsigned index.
            if (index < 0 || static_cast<std::size_t>(index) == tabs->selectedIndex()) {
                return;
            }
            if (!tabs->isAppeared()) {
                // Not on screen yet: the controller's choice stands.
                tabWidget->setCurrentIndex(static_cast<int>(tabs->selectedIndex()));
                // Setting the index back emits currentChanged again, and that nested call ends at
                // the first test because the indices now agree.
                return;
            }
            tabs->setSelectedIndex(static_cast<std::size_t>(index));
        });
    return form;
}

}  // namespace zel::qt
