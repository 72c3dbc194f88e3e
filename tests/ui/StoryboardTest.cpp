// The storyboard, view controllers, tab bar, segues, window and launch on the headless face.
#include "ui/Storyboard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeClock.h"
#include "ui/Application.h"
#include "ui/Headless.h"

namespace zel::ui {
namespace {

// One log for the whole test program, created on first use. The screens and the delegate append to
// it, so the tests can compare the exact order of callbacks across objects. The fixture clears it
// before each test.
std::vector<std::string>& events() {
    static std::vector<std::string> log;
    return log;
}

// A controller that logs its lifecycle under a tag, so that several screens can be told apart in
// one log. Each override calls the base first and logs afterwards.
class Screen : public ViewController {
public:
    explicit Screen(std::string tag) : tag_(std::move(tag)) {
        // The outlets are registered by the member itself, not by its present null value:
        // connecting a view later under this name writes the pointer into label or field.
        registerOutlet("label", label);
        registerOutlet("field", field);
        // The handlers capture this, so a copy of a Screen would still act on the original.
        // Screens are therefore held by shared_ptr or used in place.
        registerAction("go", [this](Control* sender) {
            events().push_back(tag_ + ":go");
            lastSender = sender;
        });
        // The jump action writes no event of its own. A tap on it shows in the log only through
        // the disappear, load and appear events of the switch it causes.
        registerAction("jump", [this](Control*) { performSegueWithIdentifier("next", this); });
    }
    void viewDidLoad() override {
        ViewController::viewDidLoad();
        events().push_back(tag_ + ":load");
    }
    void viewDidAppear(bool animated) override {
        ViewController::viewDidAppear(animated);
        events().push_back(tag_ + ":appear");
    }
    void viewDidDisappear(bool animated) override {
        ViewController::viewDidDisappear(animated);
        events().push_back(tag_ + ":disappear");
    }
    Label* label = nullptr;
    TextField* field = nullptr;
    // Stays null until "go" runs, then holds the control that sent it, which lets a test check the
    // sender's identity.
    Control* lastSender = nullptr;

private:
    std::string tag_;
};

// Fills one element of a scene. The defaults give a visible element with no action and no text, so
// a call names only what its test looks at.
ElementDescription element(ElementKind kind, std::string name, std::string action = {},
                           std::string text = {}, bool hidden = false) {
    ElementDescription e;
    e.kind = kind;
    e.name = std::move(name);
    e.action = std::move(action);
    e.text = std::move(text);
    e.hidden = hidden;
    return e;
}

// Builds the storyboard shared by these tests: "first" is the initial scene and has a segue "next"
// to "tabs", whose children are "a", "b" and "c". Scenes refer to each other by identifier, so
// renaming one means changing its references too.
StoryboardDescription testStoryboard() {
    StoryboardDescription d;
    d.name = "TestStoryboard";
    d.initialScene = "first";
    auto screen = [](const std::string& tag) {
        // The tag is captured by value because the maker is called long after this function has
        // returned. Each call makes a new Screen, so two instances of a scene share no state.
        return [tag]() -> std::shared_ptr<ViewController> { return std::make_shared<Screen>(tag); };
    };
    SceneDescription first;
    first.identifier = "first";
    first.make = screen("first");
    // The label is described as hidden and with a text, so that the loading test can see both
    // properties arrive in the built view.
    first.elements = {element(ElementKind::Label, "label", {}, "hello", true),
                      element(ElementKind::TextField, "field", {}, "typed"),
                      element(ElementKind::Button, "goButton", "go", "Go"),
                      element(ElementKind::Button, "jumpButton", "jump")};
    // Pressing jumpButton sends "jump", which performs "next", which leads to "tabs". This is the
    // path the segue test follows.
    first.segues = {{"next", "tabs"}};
    SceneDescription tabs;
    tabs.identifier = "tabs";
    tabs.make = [] { return std::make_shared<TabBarController>(); };
    tabs.tabs = {"a", "b", "c"};
    SceneDescription a{"a", screen("a"), {element(ElementKind::Label, "label")}, {}, "A", {}};
    // Scenes "b" and "c" have no elements, so loading them would leave both outlets of their
    // Screen null.
    SceneDescription b{"b", screen("b"), {}, {}, "B", {}};
    SceneDescription c{"c", screen("c"), {}, {}, "C", {}};
    // The order matters to one test, which removes "tabs" by its position, index 1.
    d.scenes = {first, tabs, a, b, c};
    return d;
}

// Gives each test a fresh log, a registered storyboard and a reset application. The clock and face
// are members, so they exist before SetUp and outlive TearDown; both resets run with the headless
// face still in place.
class StoryboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        events().clear();
        Storyboard::registerDescription(testStoryboard());
        Application::shared().resetForTests();
    }
    void TearDown() override {
        // The registration is global, so it is taken back here to keep the description from
        // reaching tests outside this fixture.
        Storyboard::unregisterDescription("TestStoryboard");
        Application::shared().resetForTests();
    }
    FakeClock clock_{100.0};
    // Built on clock_, so it must stay declared after it: members are constructed in this order
    // and destroyed in reverse.
    HeadlessFace face_{clock_};
};

TEST_F(StoryboardTest, InstantiatesScenesAndUnknownIdentifiersGiveNothing) {
    auto storyboard = Storyboard::storyboardWithName("TestStoryboard");
    ASSERT_NE(storyboard, nullptr);
    EXPECT_EQ(Storyboard::storyboardWithName("Nope"), nullptr);
    // A missing scene gives null, as does a missing storyboard, so callers have to test the result
    // before using it.
    EXPECT_EQ(storyboard->instantiateViewControllerWithIdentifier("nope"), nullptr);

    auto first = storyboard->instantiateInitialViewController();
    ASSERT_NE(dynamic_cast<Screen*>(first.get()), nullptr);
    EXPECT_EQ(first->storyboardIdentifier(), "first");
    EXPECT_EQ(first->storyboard()->name(), "TestStoryboard");
    EXPECT_FALSE(first->isViewLoaded());  // views load on first need
    // The segue is looked up by the source scene and its own name, and the answer is the
    // identifier of the destination, not a controller.
    EXPECT_EQ(storyboard->segueDestination("first", "next"), "tabs");
    EXPECT_EQ(storyboard->segueDestination("first", "other"), "");
}

TEST_F(StoryboardTest, LoadingBuildsTheViewsConnectsOutletsAndActionsThenViewDidLoad) {
    auto first = std::dynamic_pointer_cast<Screen>(
        Storyboard::storyboardWithName("TestStoryboard")->instantiateInitialViewController());
    first->loadViewIfNeeded();
    // The second call must change nothing. If it loaded again, "first:load" would stand twice in
    // the log, and pointers into the first set of views could dangle.
    first->loadViewIfNeeded();
    EXPECT_EQ(events(), (std::vector<std::string>{"first:load"}));
    ASSERT_NE(first->label, nullptr);
    EXPECT_EQ(first->label->text(), "hello");
    EXPECT_TRUE(first->label->isHidden());
    ASSERT_NE(first->field, nullptr);
    EXPECT_EQ(first->field->text(), "typed");
    EXPECT_TRUE(first->unconnectedOutlets().empty());

    // The tap goes by element name, "goButton", while the handler runs by action name, "go". The
    // sender it receives is the very button found in the view tree.
    ASSERT_TRUE(tapControl(*first, "goButton"));
    EXPECT_EQ(first->lastSender, first->view()->find<Control>("goButton"));
    EXPECT_FALSE(tapControl(*first, "label"));  // not a control
    EXPECT_EQ(events().back(), "first:go");
}

// Connects by hand, without a storyboard. A view of the wrong type or an unknown outlet name is
// refused with false, and a refused connection leaves the member null.
TEST_F(StoryboardTest, OutletsRefuseAViewOfAnotherType) {
    Screen screen("s");
    Label label("x");
    TextField field("y");
    EXPECT_FALSE(screen.connectOutlet("field", &label));
    EXPECT_EQ(screen.field, nullptr);
    EXPECT_TRUE(screen.connectOutlet("field", &field));
    EXPECT_EQ(screen.field, &field);
    EXPECT_FALSE(screen.connectOutlet("nope", &field));
    EXPECT_FALSE(screen.sendAction("nope", nullptr));
    // Names come back sorted, not in registration order: "label" was registered first but follows
    // "field".
    EXPECT_EQ(screen.outletNames(), (std::vector<std::string>{"field", "label"}));
    EXPECT_EQ(screen.actionNames(), (std::vector<std::string>{"go", "jump"}));
    EXPECT_EQ(screen.unconnectedOutlets(), (std::vector<std::string>{"label"}));
}

TEST_F(StoryboardTest, TabBarSceneHoldsItsChildrenAndSelectionShowsThem) {
    auto tabs = std::dynamic_pointer_cast<TabBarController>(
        Storyboard::storyboardWithName("TestStoryboard")
            ->instantiateViewControllerWithIdentifier("tabs"));
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->viewControllers().size(), 3u);
    EXPECT_EQ(tabs->selectedIndex(), 0u);
    EXPECT_EQ(tabs->viewControllers()[2]->tabBarController(), tabs.get());

    // Off screen, a selection loads nothing.
    tabs->setSelectedIndex(1);
    EXPECT_TRUE(events().empty());
    // Back to the first tab before the window appears, so that "a" is the child shown first.
    tabs->setSelectedIndex(0);

    Window window;
    window.setRootViewController(tabs);
    window.makeKeyAndVisible();
    EXPECT_EQ(events(), (std::vector<std::string>{"a:load", "a:appear"}));

    events().clear();
    tabs->setSelectedIndex(2);
    tabs->setSelectedIndex(2);  // the selected tab again: nothing
    tabs->setSelectedIndex(9);  // outside the tabs: ignored
    // Back to "a", which is already loaded: it appears again without a second "a:load". The child
    // being left disappears before the next one loads or appears.
    tabs->setSelectedIndex(0);
    EXPECT_EQ(events(), (std::vector<std::string>{"a:disappear", "c:load", "c:appear",
                                                  "c:disappear", "a:appear"}));
    EXPECT_EQ(tabs->selectedIndex(), 0u);
    // "b" was selected only while off screen and is never shown, so its view is still not loaded.
    EXPECT_FALSE(tabs->viewControllers()[1]->isViewLoaded());
}

TEST_F(StoryboardTest, AChildThatOutlivesItsTabBarForgetsIt) {
    auto tabs = std::dynamic_pointer_cast<TabBarController>(
        Storyboard::storyboardWithName("TestStoryboard")
            ->instantiateViewControllerWithIdentifier("tabs"));
    ASSERT_NE(tabs, nullptr);
    // This second reference keeps the child alive when the tab bar goes.
    std::shared_ptr<ViewController> child = tabs->viewControllers()[1];
    ASSERT_EQ(child->parentViewController(), tabs.get());
    // Destroying the tab bar must clear the child's link to its parent. The link doesn't own the
    // parent, so it would otherwise dangle.
    tabs.reset();
    EXPECT_EQ(child->parentViewController(), nullptr);
    EXPECT_EQ(child->tabBarController(), nullptr);
}

// Records what the application looks like at the moment of the launch callback, since by the time
// launchApplication returns the window is already on screen and the earlier state can't be seen.
class TestDelegate : public ApplicationDelegate {
public:
    std::shared_ptr<Window> window() const override { return window_; }
    void setWindow(std::shared_ptr<Window> window) override { window_ = std::move(window); }
    bool didFinishLaunchingWithOptions(Application&, const LaunchOptions& options) override {
        rootAtLaunch = window_ ? window_->rootViewController().get() : nullptr;
        visibleAtLaunch = window_ && window_->isVisible();
        arguments = options.arguments;
        events().push_back("launched");
        return true;
    }
    std::shared_ptr<Window> window_;
    // Not owning: it may be followed only while something else, here the window, keeps that root
    // alive.
    ViewController* rootAtLaunch = nullptr;
    // Starts as true, the opposite of what the test expects, so a callback that never ran can't
    // pass for a window that was still invisible.
    bool visibleAtLaunch = true;
    std::vector<std::string> arguments;
};

TEST_F(StoryboardTest, LaunchSetsTheInitialRootBeforeTheDelegateThenDisplaysIt) {
    TestDelegate delegate;
    ASSERT_TRUE(launchApplication(delegate, "TestStoryboard", {{"zeltoken", "x"}}));
    ASSERT_NE(delegate.rootAtLaunch, nullptr);
    EXPECT_EQ(delegate.rootAtLaunch->storyboardIdentifier(), "first");
    EXPECT_FALSE(delegate.visibleAtLaunch);
    EXPECT_EQ(delegate.arguments, (std::vector<std::string>{"zeltoken", "x"}));
    // The order is the rule under test: the delegate can still set things up in its callback
    // before any view of the root is loaded.
    EXPECT_EQ(events(), (std::vector<std::string>{"launched", "first:load", "first:appear"}));
    EXPECT_EQ(Application::shared().window(), delegate.window());
    EXPECT_EQ(Application::shared().delegate(), &delegate);
}

TEST_F(StoryboardTest, LaunchWithoutTheStoryboardFails) {
    TestDelegate delegate;
    // The launch fails before the delegate is told anything: its callback would have logged
    // "launched".
    EXPECT_FALSE(launchApplication(delegate, "Missing"));
    EXPECT_TRUE(events().empty());
}

TEST_F(StoryboardTest, SegueReplacesTheWindowRootFromInsideAnAction) {
    TestDelegate delegate;
    ASSERT_TRUE(launchApplication(delegate, "TestStoryboard"));
    // Drops the launch events, so that the comparison below covers the segue alone.
    events().clear();
    auto first = Application::shared().window()->rootViewController();
    std::weak_ptr<ViewController> weakFirst = first;
    first.reset();
    // The action replaces the root that runs it: the old root must survive its own action.
    ASSERT_TRUE(tapControl(*weakFirst.lock(), "jumpButton"));
    auto root = Application::shared().window()->rootViewController();
    ASSERT_NE(dynamic_cast<TabBarController*>(root.get()), nullptr);
    EXPECT_EQ(events(), (std::vector<std::string>{"first:disappear", "a:load", "a:appear"}));

    // The new root shows its first tab, so the selected child is the Screen "a". Its scene
    // describes no segues, and performing one returns false.
    auto* screen = dynamic_cast<Screen*>(
        dynamic_cast<TabBarController*>(root.get())->selectedViewController());
    ASSERT_NE(screen, nullptr);
    EXPECT_FALSE(screen->performSegueWithIdentifier("next", nullptr));  // no segue from "a"
}

TEST_F(StoryboardTest, ReplacingTheStoryboardDescriptionChangesLaterInstances) {
    // The changed copy keeps the name "TestStoryboard", so registering it replaces the fixture's
    // description. The storyboard looked up afterwards no longer knows "tabs", although the segue
    // in "first" still names it.
    StoryboardDescription other = testStoryboard();
    other.scenes.erase(other.scenes.begin() + 1);  // no "tabs"
    Storyboard::registerDescription(other);
    auto storyboard = Storyboard::storyboardWithName("TestStoryboard");
    EXPECT_EQ(storyboard->instantiateViewControllerWithIdentifier("tabs"), nullptr);
}

}  // namespace
}  // namespace zel::ui
