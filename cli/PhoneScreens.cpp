#include "cli/PhoneScreens.h"

namespace zel::cli {

ZelReplacePhoneViewController* openReplaceScreen(AppSession& session) {
    ui::TabBarController* tabs = session.mainView();
    if (tabs == nullptr) {
        return nullptr;
    }
    tabs->loadViewIfNeeded();
    // The app's arrangement, not the verb, decides which tab the replace screen is.
    const auto& screens = tabs->viewControllers();
    for (std::size_t index = 0; index < screens.size(); ++index) {
        if (dynamic_cast<ZelReplacePhoneViewController*>(screens[index].get()) == nullptr) {
            continue;
        }
        tabs->setSelectedIndex(index);
        if (tabs->selectedIndex() != index) {
            return nullptr;
        }
        return session.loadedTab<ZelReplacePhoneViewController>(index);
    }
    return nullptr;
}

}  // namespace zel::cli
