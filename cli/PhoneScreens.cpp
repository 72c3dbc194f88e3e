#include "cli/PhoneScreens.h"

namespace zel::cli {

namespace {

constexpr std::size_t kReplaceTab = 1;

}  // namespace

ZelReplacePhoneViewController* openReplaceScreen(AppSession& session) {
    ui::TabBarController* tabs = session.mainView();
    if (tabs == nullptr) {
        return nullptr;
    }
    tabs->loadViewIfNeeded();
    tabs->setSelectedIndex(kReplaceTab);
    if (tabs->selectedIndex() != kReplaceTab) {
        return nullptr;
    }
    return session.loadedTab<ZelReplacePhoneViewController>(kReplaceTab);
}

}  // namespace zel::cli
