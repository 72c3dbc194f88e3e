#pragma once
// The screens the send-code and bind verbs drive: the bind phone screen when the launch left
// the token unbound, else the replace phone screen of the main tab view.
#include "cli/AppSession.h"
#include "screens/ZelReplacePhoneViewController.h"

namespace zel::cli {

// Selects the replace tab of the main tab view, as a tap on it does, and loads the tab bar's
// view and then the replace screen's; nullptr when unbound or the tab is missing.
ZelReplacePhoneViewController* openReplaceScreen(AppSession& session);

}  // namespace zel::cli
