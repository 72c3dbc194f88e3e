/*
 * Builds the screens in code: the bind phone screen holds a closure that calls makeMainView, so
 * the tab view is created when the segue is followed, not at launch.
 */
#include "app/MainStoryboard.h"

#include "screens/Forms.h"
#include "screens/MavHelpViewController.h"
#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"
#include "screens/ZelReplacePhoneViewController.h"

namespace zel {

std::shared_ptr<ui::ViewController> makeInitialScreen() {
    auto bind = std::make_shared<ZelBindPhoneViewController>();
    bind->jump2main = [] { return makeMainView(); };
    return bind;
}

std::shared_ptr<ui::TabBarController> makeMainView() {
    auto mainView = std::make_shared<ui::TabBarController>();
    mainView->formLoader = [](ui::TabBarController& tabs) { return installedForms().build(tabs); };
    // The list order fixes the tab indexes; callers such as calibrateVerb look up the password
    // screen at index 0.
    mainView->setViewControllers({std::make_shared<ZelPassViewController>(),
                                  std::make_shared<ZelReplacePhoneViewController>(),
                                  std::make_shared<MavHelpViewController>()});
    return mainView;
}

}  // namespace zel
