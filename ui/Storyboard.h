#pragma once
// Storyboards: a toolkit-free description of the screens (which controller class each scene
// is, its storyboard identifier, the views it holds with the outlet and action names they
// connect to, the tabs of a tab bar scene, its segues), registered by name, and the Storyboard
// object that instantiates controllers from it.
//
// The factory seam: a scene's views are built by the face's ViewFactory when the controller's
// view is first needed. The headless factory builds plain ui:: views from the elements listed
// here; the Qt factory builds widgets from its own layout files for the same scene identifier
// and connects the same outlet and action names.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/View.h"
#include "ui/ViewController.h"

namespace zel::ui {

enum class ElementKind { View, Label, TextField, ImageView, WebView, Button, Control };

// One view of a scene. `name` is the outlet it connects to (when the controller declares one)
// and the view's name; `action` the action a Button or Control sends when tapped (empty:
// none).
struct ElementDescription {
    ElementKind kind = ElementKind::View;
    std::string name;
    std::string action;
    std::string text;   // a label's or text field's text, a button's title
    std::string image;  // an image view's image name
    bool hidden = false;
};

struct SegueDescription {
    std::string identifier;   // "jump2main"
    std::string destination;  // the destination scene's identifier
};

struct SceneDescription {
    // The storyboard identifier ("mainView"); unique within the storyboard, never empty (the
    // Qt face names its layout file after it).
    std::string identifier;
    // Makes the controller (e.g. std::make_shared<ZelPassViewController>). For a tab bar
    // scene, a TabBarController (or a subclass).
    std::function<std::shared_ptr<ViewController>()> make;
    std::vector<ElementDescription> elements;
    // Tab bar scenes: the identifiers of the child scenes, in tab order.
    std::vector<std::string> tabs;
    std::string tabTitle;  // the title of this scene's tab when it is a tab bar child
    std::vector<SegueDescription> segues;
};

struct StoryboardDescription {
    std::string name;  // "MainStoryboard"
    std::string initialScene;
    std::vector<SceneDescription> scenes;

    // The scene with `identifier`, nullptr when there is none.
    const SceneDescription* scene(const std::string& identifier) const;
};

// The face's builder of views: returns the root view of `scene`'s controller with its views
// built and the controller's outlets and actions connected (connectOutlet / addAction ->
// sendAction). It does not call viewDidLoad: the controller does, after the loader returns.
class ViewFactory {
public:
    virtual ~ViewFactory() = default;
    virtual std::unique_ptr<View> loadView(const StoryboardDescription& storyboard,
                                           const SceneDescription& scene,
                                           ViewController& controller) = 0;
};

class Storyboard : public std::enable_shared_from_this<Storyboard> {
public:
    // Registers (or replaces) a storyboard description under its name.
    static void registerDescription(StoryboardDescription description);
    static void unregisterDescription(const std::string& name);

    // As storyboardWithName:bundle:: the registered storyboard `name`, its views built by the
    // factory of Application::shared()'s face at the time each view loads; nullptr when no
    // description has that name.
    static std::shared_ptr<Storyboard> storyboardWithName(const std::string& name);

    // A new instance of the initial scene; nullptr when the description names none that
    // exists.
    std::shared_ptr<ViewController> instantiateInitialViewController();
    // A new instance of the scene `identifier` (a tab bar scene with new instances of its
    // children, tab 0 selected); nullptr when the storyboard has no such scene.
    std::shared_ptr<ViewController> instantiateViewControllerWithIdentifier(
        const std::string& identifier);

    // The destination scene identifier of segue `segue` from scene `source`; empty when none.
    std::string segueDestination(const std::string& source, const std::string& segue) const;

    const StoryboardDescription& description() const { return description_; }
    const std::string& name() const { return description_.name; }

    explicit Storyboard(StoryboardDescription description);

private:
    StoryboardDescription description_;
};

}  // namespace zel::ui
