#pragma once
// The storyboard "MainStoryboard", toolkit-free: the bind phone screen first, the tab bar
// "mainView" with the password screen (tab 0), the replace phone screen (tab 1) and the help
// screen (tab 2), and the segue "jump2main" from the first screen to "mainView". Each scene
// lists the views its outlets and actions connect to; a face's ViewFactory builds them.
#include "app/StoryboardIds.h"
#include "ui/Storyboard.h"

namespace zel {

// The description (built once).
const ui::StoryboardDescription& mainStoryboardDescription();

// Registers it under "MainStoryboard" (again, replacing any other description of that name).
// Every process entry calls it before launch.
void registerMainStoryboard();

}  // namespace zel
