#pragma once
// The app's screens and how they are arranged (its "MainStoryboard"): the bind phone screen
// first, whose segue "jump2main" leads to the main tab view "mainView" with the password screen
// (tab 0), the replace phone screen (tab 1) and the help screen (tab 2). Each screen's form
// comes from the installed face's forms when its view loads (screens/Forms.h).
#include <memory>

#include "ui/ViewController.h"

namespace zel {

// The first screen: the bind phone screen, its segue "jump2main" leading to makeMainView().
std::shared_ptr<ui::ViewController> makeInitialScreen();

// The main tab view "mainView" with its three tabs, the password screen selected.
std::shared_ptr<ui::TabBarController> makeMainView();

}  // namespace zel
