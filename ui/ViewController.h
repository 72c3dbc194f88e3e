#pragma once
// View controllers: the stand-in for the platform's view controller and tab bar controller.
//
// A view controller owns its root view, created on first need by the view loader that the
// storyboard installs (the face's ViewFactory); the loader builds the views and connects the
// controller's outlets and actions by name. Then viewDidLoad runs, once per instance.
// Appear events come from the face (Display): the headless face delivers them as soon as it
// displays a controller, the Qt face after the first paint.
//
// Screens declare their outlets and actions in their constructor:
//     registerOutlet("lblPass", lblPass);                       // Label* lblPass
//     registerAction("RefrestOtp", [this](Control* s) { RefrestOtp(s); });
// and the storyboard (any face) connects them through connectOutlet / sendAction.
//
// Ownership: controllers are shared (std::shared_ptr), as reference-counted objects are on the
// platform: the window holds its root, a tab bar controller its children. Main thread only.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/View.h"

namespace zel::ui {

class Storyboard;
class TabBarController;

class ViewController : public Responder {
public:
    ViewController() = default;
    ~ViewController() override;
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // ---- The view -------------------------------------------------------------------------
    // The root view, loaded first when needed (as the platform's view accessor).
    View* view();
    bool isViewLoaded() const { return view_ != nullptr; }
    // Builds the view with the installed loader (an empty View when none is installed), then
    // calls viewDidLoad. Does nothing when the view is loaded already.
    void loadViewIfNeeded();

    using ViewLoader = std::function<std::unique_ptr<View>(ViewController&)>;
    // Set by the storyboard when it instantiates the controller.
    void setViewLoader(ViewLoader loader) { loader_ = std::move(loader); }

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

    // ---- Storyboard -----------------------------------------------------------------------
    // The storyboard this controller was instantiated from (nullptr when made by hand) and
    // its scene's identifier there.
    const std::shared_ptr<Storyboard>& storyboard() const { return storyboard_; }
    const std::string& storyboardIdentifier() const { return identifier_; }
    void setStoryboard(std::shared_ptr<Storyboard> storyboard, std::string identifier);

    // Follows the segue `identifier` of this controller's scene: instantiates the destination,
    // calls prepareForSegue, and makes the destination the root of the application's window
    // (the segues of this product replace the root). False, with a log line, when the scene
    // has no such segue or the destination cannot be made.
    bool performSegueWithIdentifier(const std::string& identifier, Responder* sender);
    virtual void prepareForSegue(const std::string& identifier, ViewController& destination,
                                 Responder* sender);

    // ---- Outlets and actions, by name ----------------------------------------------------
    // Sets the outlet `name` to `view`. False when there is no such outlet or `view` is not of
    // the outlet's type (the outlet is then left as it was).
    bool connectOutlet(const std::string& name, View* view);
    // Runs the action `name` with `sender`. False when there is no such action.
    bool sendAction(const std::string& name, Control* sender);
    // Every declared outlet / action name, sorted.
    std::vector<std::string> outletNames() const;
    std::vector<std::string> actionNames() const;
    // The declared outlets still unconnected (a storyboard that lacks them).
    std::vector<std::string> unconnectedOutlets() const;

    // For containers: the children that appear and disappear with this controller.
    virtual std::vector<ViewController*> appearingChildren() const { return {}; }

protected:
    // Declares the outlet `name`; `slot` must live as long as the controller (a member).
    template <typename T>
    void registerOutlet(const std::string& name, T*& slot) {
        Outlet outlet;
        outlet.connect = [&slot](View* v) {
            auto* typed = dynamic_cast<T*>(v);
            if (v != nullptr && typed == nullptr) {
                return false;
            }
            slot = typed;
            return true;
        };
        outlet.connected = [&slot] { return slot != nullptr; };
        outlets_[name] = std::move(outlet);
    }
    void registerAction(const std::string& name, std::function<void(Control* sender)> action);

    friend class TabBarController;
    void setParent(ViewController* parent) { parent_ = parent; }

private:
    struct Outlet {
        std::function<bool(View*)> connect;
        std::function<bool()> connected;
    };

    std::unique_ptr<View> view_;
    ViewLoader loader_;
    bool loading_ = false;
    bool appeared_ = false;
    ViewController* parent_ = nullptr;
    std::shared_ptr<Storyboard> storyboard_;
    std::string identifier_;
    std::map<std::string, Outlet> outlets_;
    std::map<std::string, std::function<void(Control*)>> actions_;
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

private:
    std::vector<std::shared_ptr<ViewController>> children_;
    std::size_t selected_ = 0;
};

}  // namespace zel::ui
