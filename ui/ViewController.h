#pragma once
// View controllers: the stand-in for the platform's view controller and tab bar controller.
//
// A view controller's view is its form: what the face builds for it (Qt widgets from a .ui form,
// plain ui:: views on the terminal, a recording fake in tests), owning the views its typed
// outlets point into. loadForm builds it on first need and binds the outlets; then viewDidLoad
// runs, once per instance. Appear events come from the face (Display): the test face
// delivers them as soon as it displays a controller, the Qt face after the first paint.
//
// Ownership: controllers are shared (std::shared_ptr), as reference-counted objects are on the
// platform: the window holds its root, a tab bar controller its children. Main thread only.
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "ui/View.h"

namespace zel::ui {

class TabBarController;

// What a face built for one controller; owns the views the controller's outlets point into.
class Form {
public:
    Form() = default;
    virtual ~Form() = default;
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;
};

class ViewController {
public:
    ViewController() = default;
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // ---- The view -------------------------------------------------------------------------
    bool isViewLoaded() const { return form_ != nullptr; }
    // Builds the form (loadForm), then calls viewDidLoad. Does nothing when it is loaded
    // already.
    void loadViewIfNeeded();
    // The form once loaded, else nullptr.
    Form* form() const { return form_.get(); }

    // ---- Events (override; call the base first, as on the platform) -----------------------
    virtual void viewDidLoad() {}
    virtual void viewDidAppear(bool animated);
    virtual void viewDidDisappear(bool animated);
    virtual void didReceiveMemoryWarning() {}

    // ---- Delivery of appear events (faces call these) -------------------------------------
    // Marks the controller on screen and calls viewDidAppear; then does the same for the
    // children that appear with it (a tab bar controller's selected child, its view loaded
    // first). Nothing happens when it is on screen already.
    void notifyDidAppear(bool animated);
    // The reverse: off screen, viewDidDisappear, children included.
    void notifyDidDisappear(bool animated);
    bool isAppeared() const { return appeared_; }

    // ---- Containment ----------------------------------------------------------------------
    ViewController* parentViewController() const { return parent_; }
    // The nearest tab bar controller among the ancestors, nullptr outside one.
    TabBarController* tabBarController() const;

    // For containers: the children that appear and disappear with this controller.
    virtual std::vector<ViewController*> appearingChildren() const { return {}; }

protected:
    // Builds this controller's form with the installed face's forms and binds its outlets. The
    // base builds an empty form (a controller without outlets).
    virtual std::unique_ptr<Form> loadForm();

    friend class TabBarController;
    void setParent(ViewController* parent) { parent_ = parent; }

private:
    std::unique_ptr<Form> form_;
    bool loading_ = false;
    bool appeared_ = false;
    ViewController* parent_ = nullptr;
};

// A tab bar controller: its children in tab order and the selected one.
class TabBarController : public ViewController {
public:
    TabBarController() = default;
    // A child that outlives its tab bar no longer points at it.
    ~TabBarController() override { setViewControllers({}); }
    TabBarController(const TabBarController&) = delete;
    TabBarController& operator=(const TabBarController&) = delete;

    void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers);
    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const {
        return children_;
    }

    std::size_t selectedIndex() const { return selected_; }
    ViewController* selectedViewController() const;
    // Selects tab `index` (an index outside the tabs is ignored). When the tab bar is on
    // screen, the previous child disappears and the face's Display shows the new one (loading
    // its view first when needed). Selecting the selected tab again does nothing.
    void setSelectedIndex(std::size_t index);

    std::vector<ViewController*> appearingChildren() const override;

    // Builds the tab bar's own form (the Qt face's tab widget); none: an empty form.
    std::function<std::unique_ptr<Form>(TabBarController&)> formLoader;

protected:
    std::unique_ptr<Form> loadForm() override;

private:
    std::vector<std::shared_ptr<ViewController>> children_;
    std::size_t selected_ = 0;
};

}  // namespace zel::ui
