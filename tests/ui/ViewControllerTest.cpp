// View controllers, the tab bar, the window and launch on the headless face: a form is built once
// and bound before viewDidLoad; a tab bar loads and shows its children as they are selected; a
// root replaced from inside one of its own actions lives on until the next switch.
#include "ui/ViewController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeClock.h"
#include "tests/support/HeadlessFace.h"
#include "ui/Application.h"

namespace zel::ui {
namespace {

// Shared by all screens and delegates of these tests, which makes the order of callbacks across
// different objects visible. It outlives each test, so the fixture has to clear it.
std::vector<std::string>& events() {
    static std::vector<std::string> log;
    return log;
}

// A screen with one outlet and one control, its form built and bound in loadForm.
class Screen : public ViewController {
public:
    explicit Screen(std::string tag) : tag_(std::move(tag)) {}

    // The widgets are plain members of the form and live exactly as long as it does. Pointers to
    // them, such as label, are good only while the controller keeps its form.
    struct View final : Form {
        Label label;
        Button go;
    };

    void viewDidLoad() override {
        ViewController::viewDidLoad();
        // The suffix tells whether loadForm had already set the outlet when this callback ran;
        // "(unbound)" would mean the two steps ran in the wrong order.
        events().push_back(tag_ + ":load" + (label != nullptr ? "(bound)" : "(unbound)"));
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
    View* view = nullptr;
    // Optional hook that lets a test put its own behaviour inside the button's action.
    std::function<void()> onGo;

protected:
    std::unique_ptr<Form> loadForm() override {
        auto form = std::make_unique<View>();
        // The form is on the heap and only its unique_ptr moves on return, so the addresses stored
        // in label and view stay valid after ownership passes to the caller.
        label = &form->label;
        form->go.setAction([this](Control&) {
            // Logged before the hook runs, because the hook may replace the root: "first:go" has
            // to come ahead of the disappear event it causes.
            events().push_back(tag_ + ":go");
            // Calling an empty std::function throws, so a Screen without a hook stops here.
            if (onGo) {
                onGo();
            }
        });
        view = form.get();
        return form;
    }

private:
    std::string tag_;
};

// Three screens whose tags match their positions: index 0 is "a", 1 is "b" and 2 is "c". Nothing
// is loaded until the tab bar is shown.
std::shared_ptr<TabBarController> makeTabs() {
    auto tabs = std::make_shared<TabBarController>();
    tabs->setViewControllers({std::make_shared<Screen>("a"), std::make_shared<Screen>("b"),
                              std::make_shared<Screen>("c")});
    return tabs;
}

// The log and the shared application outlive a test, so both are put back to a known state first.
// The application is reset again in TearDown, while the face and its clock still exist.
class ViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        events().clear();
        Application::shared().resetForTests();
    }
    void TearDown() override { Application::shared().resetForTests(); }
    FakeClock clock_{100.0};
    HeadlessFace face_{clock_};
};

TEST_F(ViewControllerTest, TheFormIsBuiltOnceAndBoundBeforeViewDidLoad) {
    Screen screen("s");
    EXPECT_FALSE(screen.isViewLoaded());  // views load on first need
    EXPECT_EQ(screen.form(), nullptr);
    screen.loadViewIfNeeded();
    // Compares the form's address across two loads: a rebuilt form would leave label and view
    // pointing into a destroyed one.
    Form* form = screen.form();
    screen.loadViewIfNeeded();
    EXPECT_EQ(screen.form(), form);
    EXPECT_EQ(events(), (std::vector<std::string>{"s:load(bound)"}));
    ASSERT_NE(screen.view, nullptr);
    // Sends through the typed view pointer, with no lookup by name, which shows that the action
    // was bound during loading.
    screen.view->go.sendActions();
    EXPECT_EQ(events().back(), "s:go");
}

// A missing form source isn't an error: loading still succeeds and marks the view as loaded.
TEST_F(ViewControllerTest, AControllerWithoutOutletsGetsAnEmptyForm) {
    ViewController plain;
    plain.loadViewIfNeeded();
    EXPECT_TRUE(plain.isViewLoaded());
    TabBarController tabs;  // no form loader: an empty form too
    tabs.loadViewIfNeeded();
    EXPECT_TRUE(tabs.isViewLoaded());
}

TEST_F(ViewControllerTest, TabBarHoldsItsChildrenAndSelectionShowsThem) {
    auto tabs = makeTabs();
    int loaderCalls = 0;
    // Set before the window is shown, since the tab bar asks for its form when it loads. The
    // counter then proves that later selections don't build it again.
    tabs->formLoader = [&loaderCalls](TabBarController&) {
        ++loaderCalls;
        return std::make_unique<Form>();
    };
    ASSERT_EQ(tabs->viewControllers().size(), 3u);
    EXPECT_EQ(tabs->selectedIndex(), 0u);
    EXPECT_EQ(tabs->viewControllers()[2]->tabBarController(), tabs.get());

    // Off screen, a selection loads nothing.
    tabs->setSelectedIndex(1);
    EXPECT_TRUE(events().empty());
    tabs->setSelectedIndex(0);

    Window window;
    window.setRootViewController(tabs);
    window.makeKeyAndVisible();
    EXPECT_EQ(loaderCalls, 1);
    EXPECT_EQ(events(), (std::vector<std::string>{"a:load(bound)", "a:appear"}));

    events().clear();
    // From "a" to "c": "a" disappears first, then "c" loads and appears. Returning to 0 shows "a"
    // without loading it again.
    tabs->setSelectedIndex(2);
    tabs->setSelectedIndex(2);  // the selected tab again: nothing
    tabs->setSelectedIndex(9);  // outside the tabs: ignored
    tabs->setSelectedIndex(0);
    EXPECT_EQ(events(), (std::vector<std::string>{"a:disappear", "c:load(bound)", "c:appear",
                                                  "c:disappear", "a:appear"}));
    EXPECT_EQ(tabs->selectedIndex(), 0u);
    // Selecting index 1 happened off screen only, so "b" has never needed a view.
    EXPECT_FALSE(tabs->viewControllers()[1]->isViewLoaded());
}

TEST_F(ViewControllerTest, AChildThatOutlivesItsTabBarForgetsIt) {
    auto tabs = makeTabs();
    // Holding the child separately lets it survive the reset below. Its parent link must then read
    // null instead of pointing at the destroyed tab bar.
    std::shared_ptr<ViewController> child = tabs->viewControllers()[1];
    ASSERT_EQ(child->parentViewController(), tabs.get());
    tabs.reset();
    EXPECT_EQ(child->parentViewController(), nullptr);
    EXPECT_EQ(child->tabBarController(), nullptr);
}

// Takes a snapshot of the window during the launch callback. That state is gone once
// launchApplication returns, because the window is then visible.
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
    ViewController* rootAtLaunch = nullptr;
    // Starts on the value the test rejects, so the check also fails if the callback never runs.
    bool visibleAtLaunch = true;
    std::vector<std::string> arguments;
};

TEST_F(ViewControllerTest, LaunchSetsTheInitialRootBeforeTheDelegateThenDisplaysIt) {
    TestDelegate delegate;
    auto first = std::make_shared<Screen>("first");
    ASSERT_TRUE(launchApplication(delegate, first, {{"zeltoken", "x"}}));
    // The caller makes the root here, so the delegate must have seen this same object, not merely
    // one of its kind.
    EXPECT_EQ(delegate.rootAtLaunch, first.get());
    EXPECT_FALSE(delegate.visibleAtLaunch);
    EXPECT_EQ(delegate.arguments, (std::vector<std::string>{"zeltoken", "x"}));
    EXPECT_EQ(events(),
              (std::vector<std::string>{"launched", "first:load(bound)", "first:appear"}));
    EXPECT_EQ(Application::shared().window(), delegate.window());
    EXPECT_EQ(Application::shared().delegate(), &delegate);
}

TEST_F(ViewControllerTest, AnActionReplacesTheWindowRootThatRunsIt) {
    TestDelegate delegate;
    auto first = std::make_shared<Screen>("first");
    // The hook reaches the window through the shared application and doesn't capture first.
    // Capturing the shared_ptr would make the screen own itself and never expire.
    first->onGo = [] { Application::shared().window()->setRootViewController(makeTabs()); };
    ASSERT_TRUE(launchApplication(delegate, first));
    events().clear();
    std::weak_ptr<ViewController> weakFirst = first;
    // Available because launching has displayed the root and so loaded its form. The pointer
    // doesn't keep the controller alive.
    Screen::View* view = first->view;
    first.reset();
    // The action replaces the root that runs it: the old root must survive its own action.
    ASSERT_NE(view, nullptr);
    // With first released, the window holds the old root. If it let go of it during the switch,
    // the button and the handler now running would be destroyed under the call.
    view->go.sendActions();
    EXPECT_FALSE(weakFirst.expired());
    auto root = Application::shared().window()->rootViewController();
    ASSERT_NE(dynamic_cast<TabBarController*>(root.get()), nullptr);
    EXPECT_EQ(events(), (std::vector<std::string>{"first:go", "first:disappear", "a:load(bound)",
                                                  "a:appear"}));
}

}  // namespace
}  // namespace zel::ui
