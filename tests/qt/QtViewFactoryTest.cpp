// Every scene of the storyboard built from its layout file: each element has a widget of its
// kind under its name, every outlet of the screen connects, hidden elements start hidden, and a
// click on a widget sends the element's action.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>

#include "app/MainStoryboard.h"
#include "qt/QtDisplay.h"
#include "qt/QtFace.h"
#include "qt/QtViewFactory.h"
#include "qt/QtViews.h"
#include "tests/qt/QtTestApp.h"
#include "tests/service/ServiceTestPlatform.h"
#include "ui/Storyboard.h"

namespace zel::test {
namespace {

// Checks a widget's class against the element's kind. Images are held by a QLabel too, and
// QAbstractButton admits every sort of button. Kinds without a case pass, so for them the test
// proves only that a widget of that name exists.
bool widgetIsOfKind(QWidget* widget, ui::ElementKind kind) {
    switch (kind) {
        case ui::ElementKind::Label:
        case ui::ElementKind::ImageView:
            return qobject_cast<QLabel*>(widget) != nullptr;
        case ui::ElementKind::TextField:
            return qobject_cast<QLineEdit*>(widget) != nullptr;
        case ui::ElementKind::Button:
            return qobject_cast<QAbstractButton*>(widget) != nullptr;
        default:
            return true;
    }
}

// Runs once per scene identifier. Registration comes first because the test later asks for the
// storyboard by its name.
class QtViewFactoryTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { registerMainStoryboard(); }
    ServiceTestPlatform platform_;
};

// Checks the scene twice: first the bare form from the layout file, with no controller, then the
// controller's view loaded through the storyboard. A failure in the first half points at the
// layout file, one in the second at the connections.
TEST_P(QtViewFactoryTest, LayoutFileHoldsEveryElementAndConnectsEveryOutlet) {
    const ui::SceneDescription* scene = mainStoryboardDescription().scene(GetParam());
    ASSERT_NE(scene, nullptr);
    // Built without a parent, so no Qt object will delete the form and the unique_ptr has to.
    std::unique_ptr<QWidget> form(qt::QtViewFactory::buildForm(scene->identifier, nullptr));
    ASSERT_NE(form, nullptr) << "no layout file for " << scene->identifier;
    for (const auto& element : scene->elements) {
        const QString name = QString::fromStdString(element.name);
        // findChild() searches descendants only, so an element that is the form itself has to be
        // matched by its own name first.
        QWidget* widget = form->objectName() == name ? form.get() : form->findChild<QWidget*>(name);
        ASSERT_NE(widget, nullptr) << scene->identifier << ": " << element.name;
        EXPECT_TRUE(widgetIsOfKind(widget, element.kind)) << element.name;
        if (element.kind == ui::ElementKind::Button) {
            EXPECT_FALSE(qobject_cast<QAbstractButton*>(widget)->text().isEmpty()) << element.name;
        }
    }
    if (!scene->tabs.empty()) {
        auto* tabs = qobject_cast<QTabWidget*>(form.get());
        ASSERT_NE(tabs, nullptr);
        // The counts must agree before the loop: tabs are compared by index, and the order of
        // scene->tabs is the order on screen.
        ASSERT_EQ(tabs->count(), static_cast<int>(scene->tabs.size()));
        for (std::size_t i = 0; i < scene->tabs.size(); ++i) {
            const ui::SceneDescription* child = mainStoryboardDescription().scene(scene->tabs[i]);
            ASSERT_NE(child, nullptr);
            // The title comes from the child scene's description, not from the tabbed scene's.
            EXPECT_EQ(tabs->tabText(static_cast<int>(i)).toStdString(), child->tabTitle);
        }
    }

    // Through the storyboard with the Qt face: the controller's outlets all connect.
    qt::QtFace face(platform_.clock);
    auto storyboard = ui::Storyboard::storyboardWithName("MainStoryboard");
    auto controller = storyboard->instantiateViewControllerWithIdentifier(scene->identifier);
    ASSERT_NE(controller, nullptr);
    // Outlets connect while the view loads, so asking for the unconnected ones is meaningful only
    // after this.
    controller->loadViewIfNeeded();
    EXPECT_TRUE(controller->unconnectedOutlets().empty());
    QWidget* root = qt::QtDisplay::widgetOf(*controller);
    ASSERT_NE(root, nullptr);
    for (const auto& element : scene->elements) {
        auto* view = controller->view()->find(element.name);
        ASSERT_NE(view, nullptr) << element.name;
        if (element.hidden) {
            // The hidden state is kept on both sides, so the view and its widget are each asked;
            // one could be right while the other is not.
            EXPECT_TRUE(view->isHidden()) << element.name;
            QWidget* widget = root->findChild<QWidget*>(QString::fromStdString(element.name));
            ASSERT_NE(widget, nullptr);
            EXPECT_TRUE(widget->isHidden()) << element.name;
        }
    }
}

// The list is written by hand: a scene added to the storyboard is tested only once its identifier
// is added here. The identifier also becomes the test's name, so it may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Scenes, QtViewFactoryTest,
                         ::testing::Values("ZelBindPhoneViewController", "mainView",
                                           "ZelPassViewController", "ZelReplacePhoneViewController",
                                           "MavHelpViewController"),
                         [](const auto& row) { return row.param; });

// Loads a two-element scene straight through the view factory with a probe as controller, then
// checks text in both directions and one click.
TEST(QtViewBindingTest, AButtonClickSendsItsActionAndAFieldReadsTheTypedText) {
    ServiceTestPlatform platform;
    qt::QtFace face(platform.clock);
    ui::SceneDescription scene;
    // A real scene's identifier, because it selects the layout file; the names below must be
    // widgets in that file.
    scene.identifier = "ZelBindPhoneViewController";
    ui::ElementDescription field;
    field.kind = ui::ElementKind::TextField;
    field.name = "txtPhone";
    ui::ElementDescription button;
    button.kind = ui::ElementKind::Button;
    button.name = "BtnSendCode";
    button.action = "tapped";
    scene.elements = {field, button};

    class Probe final : public ui::ViewController {
    public:
        // Registered before loadView() runs, under the same names the elements use: "txtPhone" for
        // the field and "tapped" for the button's action.
        Probe() {
            registerOutlet("txtPhone", phone);
            registerAction("tapped", [this](ui::Control* sender) { senders.push_back(sender); });
        }
        // Points into the loaded view, which owns the field; valid only while `view` lives.
        ui::TextField* phone = nullptr;
        std::vector<ui::Control*> senders;
    } probe;
    ui::StoryboardDescription storyboard;
    storyboard.name = "probe";
    auto view = face.views.loadView(storyboard, scene, probe);
    auto* root = dynamic_cast<qt::QtRootView*>(view.get());
    ASSERT_NE(root, nullptr);
    ASSERT_NE(probe.phone, nullptr);

    root->widget()->findChild<QLineEdit*>("txtPhone")->setText(QString::fromUtf8(" 138 0013 "));
    EXPECT_EQ(probe.phone->text(), " 138 0013 ");  // as typed, blanks kept
    // The other direction: text set on the view must reach the widget.
    probe.phone->setText("13800138000");
    EXPECT_EQ(root->widget()->findChild<QLineEdit*>("txtPhone")->text(), "13800138000");

    root->widget()->findChild<QAbstractButton*>("BtnSendCode")->click();
    // click() sends its signal before it returns, so no event loop is needed. Exactly one entry
    // also rules out an action connected twice.
    ASSERT_EQ(probe.senders.size(), 1u);
    // The action receives the view's control, not the Qt widget.
    EXPECT_EQ(probe.senders[0], view->find<ui::Control>("BtnSendCode"));
}

}  // namespace
}  // namespace zel::test
