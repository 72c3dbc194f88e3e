#pragma once
// The screens' forms on Qt: each screen's Qt Designer form (resources/<screen>.ui) through its
// uic-generated class, with the ui:: adapters of the screen's outlets bound to the uic members
// at compile time and handed to the screen's connect(). A tab's screen is built into its page
// of the main tab view's QTabWidget, which follows the user's tab choice into the controller.
#include <QPointer>
#include <QWidget>
#include <memory>

class QLabel;

#include "screens/Forms.h"

namespace zel::qt {

// A form built by the Qt face: owns its top widget (deleted after the adapters, which only
// watch their widgets).
class QtForm : public ui::Form {
public:
    explicit QtForm(QWidget* top) : top_(top) {}
    ~QtForm() override;
    QWidget* widget() const { return top_.data(); }

    // The top widget of a loaded controller's form; nullptr when not loaded by the Qt face.
    static QWidget* widgetOf(const ui::ViewController& controller);

private:
    QPointer<QWidget> top_;
};

class QtForms final : public Forms {
public:
    // The code label of the password screen in the application's window (its form built by the
    // Qt face); nullptr when the window shows no password screen.
    static QLabel* shownCodeLabel();
    // Its copy feedback ("已复制"), or nullptr likewise.
    static QLabel* shownCopiedLabel();

    std::unique_ptr<ui::Form> build(ZelBindPhoneViewController& screen) override;
    std::unique_ptr<ui::Form> build(ZelPassViewController& screen) override;
    std::unique_ptr<ui::Form> build(ZelReplacePhoneViewController& screen) override;
    std::unique_ptr<ui::Form> build(MavHelpViewController& screen) override;
    std::unique_ptr<ui::Form> build(ui::TabBarController& mainView) override;
};

}  // namespace zel::qt
