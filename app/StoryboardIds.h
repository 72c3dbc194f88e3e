#pragma once
// The identifiers of the storyboard "MainStoryboard" that the code relies on. The scene
// identifiers of the four screens are their class names (the Qt face names its layout files
// after them).
namespace zel::storyboard {

inline constexpr const char* kMainStoryboard = "MainStoryboard";
inline constexpr const char* kMainView = "mainView";    // the main tab view
inline constexpr const char* kJump2Main = "jump2main";  // bind phone screen -> mainView

inline constexpr const char* kBindPhoneScene = "ZelBindPhoneViewController";        // initial
inline constexpr const char* kPassScene = "ZelPassViewController";                  // tab 0
inline constexpr const char* kReplacePhoneScene = "ZelReplacePhoneViewController";  // tab 1
inline constexpr const char* kHelpScene = "MavHelpViewController";                  // tab 2

}  // namespace zel::storyboard
