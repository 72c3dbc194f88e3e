#pragma once
// How a face's form is connected to its screen, the one way for every face: the face's Forms
// builds the views of one screen (Qt widgets from the screen's .ui form, plain ui:: values,
// a test's recording fake) and hands them to the screen's connect() as the screen's typed
// Outlets, all of them, checked by the compiler; the returned form owns them. The screens ask
// the installed forms when their view first loads.
#include <memory>

#include "ui/ViewController.h"

namespace zel {

class MavHelpViewController;
class ZelBindPhoneViewController;
class ZelPassViewController;
class ZelReplacePhoneViewController;

class Forms {
public:
    virtual ~Forms() = default;
    virtual std::unique_ptr<ui::Form> build(ZelBindPhoneViewController& screen) = 0;
    virtual std::unique_ptr<ui::Form> build(ZelPassViewController& screen) = 0;
    virtual std::unique_ptr<ui::Form> build(ZelReplacePhoneViewController& screen) = 0;
    virtual std::unique_ptr<ui::Form> build(MavHelpViewController& screen) = 0;
    // The main tab view's own form (its tab widget); the tabs' screens build their own.
    virtual std::unique_ptr<ui::Form> build(ui::TabBarController& mainView) = 0;
};

// Forms of plain ui:: views, no toolkit: those of a process that installed none.
class PlainForms final : public Forms {
public:
    std::unique_ptr<ui::Form> build(ZelBindPhoneViewController& screen) override;
    std::unique_ptr<ui::Form> build(ZelPassViewController& screen) override;
    std::unique_ptr<ui::Form> build(ZelReplacePhoneViewController& screen) override;
    std::unique_ptr<ui::Form> build(MavHelpViewController& screen) override;
    std::unique_ptr<ui::Form> build(ui::TabBarController& mainView) override;
};

// The forms of the installed face; the plain forms when none is installed.
Forms& installedForms();

// Installs `forms` for the object's lifetime; restores the previous ones after.
class ScopedForms {
public:
    explicit ScopedForms(Forms& forms);
    ~ScopedForms();
    ScopedForms(const ScopedForms&) = delete;
    ScopedForms& operator=(const ScopedForms&) = delete;

private:
    Forms* saved_;
};

}  // namespace zel
