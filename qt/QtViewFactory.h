#pragma once
// Builds a scene's views from its Qt Designer layout file (resources/<scene identifier>.ui,
// compiled in by uic) and binds the widgets named like the scene's elements to the ui:: views
// of the same names, which the controller's outlets and actions connect to. A tab bar scene's
// QTabWidget follows the user's tab choice into the controller; the child scenes are built
// into their tab pages when their views load.
#include <QWidget>
#include <functional>
#include <string>

#include "ui/Storyboard.h"

namespace zel::qt {

class QtViewFactory final : public ui::ViewFactory {
public:
    std::unique_ptr<ui::View> loadView(const ui::StoryboardDescription& storyboard,
                                       const ui::SceneDescription& scene,
                                       ui::ViewController& controller) override;

    // Builds the root widget of the layout file of `identifier` under `parent`; nullptr when
    // there is no such layout file.
    static QWidget* buildForm(const std::string& identifier, QWidget* parent);
};

}  // namespace zel::qt
