// The layout files under resources/, compiled in by uic.
#include <QTabWidget>
#include <QWidget>
#include <map>

#include "qt/QtViewFactory.h"
#include "ui_MavHelpViewController.h"
#include "ui_ZelBindPhoneViewController.h"
#include "ui_ZelPassViewController.h"
#include "ui_ZelReplacePhoneViewController.h"
#include "ui_mainView.h"

namespace zel::qt {

namespace {

template <typename Form, typename Root = QWidget>
QWidget* build(QWidget* parent) {
    auto* root = new Root(parent);
    Form form;
    form.setupUi(root);
    return root;
}

}  // namespace

QWidget* QtViewFactory::buildForm(const std::string& identifier, QWidget* parent) {
    static const std::map<std::string, QWidget* (*)(QWidget*)> forms = {
        {"ZelBindPhoneViewController", &build<Ui::ZelBindPhoneViewController>},
        {"mainView", &build<Ui::MainView, QTabWidget>},
        {"ZelPassViewController", &build<Ui::ZelPassViewController>},
        {"ZelReplacePhoneViewController", &build<Ui::ZelReplacePhoneViewController>},
        {"MavHelpViewController", &build<Ui::MavHelpViewController>},
    };
    auto it = forms.find(identifier);
    return it != forms.end() ? it->second(parent) : nullptr;
}

}  // namespace zel::qt
