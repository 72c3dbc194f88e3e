#pragma once
// The app's launch choice, apart from the screens it leads to, so that a face without screens
// (the command line) decides the same way: the bound phone number alone decides.
namespace zel {

enum class LaunchChoice {
    BindPhoneScreen,  // no phone number is bound: the bind phone screen stays the root
    MainView,         // a phone number is bound: the main tab view "mainView" becomes the root
};

// Reads the bound phone number from the platform's token store; the verification code is not
// read. One blank is a bound phone number.
LaunchChoice launchChoice();

}  // namespace zel
