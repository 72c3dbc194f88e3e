#include "app/MainStoryboard.h"

#include <memory>

#include "screens/MavHelpViewController.h"
#include "screens/ZelBindPhoneViewController.h"
#include "screens/ZelPassViewController.h"
#include "screens/ZelReplacePhoneViewController.h"

namespace zel {

namespace {

using ui::ElementDescription;
using ui::ElementKind;

ElementDescription element(ElementKind kind, std::string name, std::string action = {},
                           std::string text = {}, bool hidden = false) {
    ElementDescription e;
    e.kind = kind;
    e.name = std::move(name);
    e.action = std::move(action);
    e.text = std::move(text);
    e.hidden = hidden;
    return e;
}

ui::StoryboardDescription build() {
    ui::StoryboardDescription d;
    d.name = storyboard::kMainStoryboard;
    d.initialScene = storyboard::kBindPhoneScene;

    ui::SceneDescription bind;
    bind.identifier = storyboard::kBindPhoneScene;
    bind.make = [] { return std::make_shared<ZelBindPhoneViewController>(); };
    bind.elements = {
        element(ElementKind::Control, "background", "backHidePad"),
        element(ElementKind::TextField, "txtPhone"),
        element(ElementKind::TextField, "txtSecCode"),
        element(ElementKind::Button, "BtnSendCode", "BtnSendCode", "获取验证码"),
        element(ElementKind::Button, "BtnBindPhone", "BtnBindPhone", "绑定"),
    };
    bind.segues = {{storyboard::kJump2Main, storyboard::kMainView}};

    ui::SceneDescription pass;
    pass.identifier = storyboard::kPassScene;
    pass.make = [] { return std::make_shared<ZelPassViewController>(); };
    pass.tabTitle = "动态密码";
    ElementDescription infoBack = element(ElementKind::ImageView, "imgInfoBack", {}, {}, true);
    infoBack.image = "info_back";
    pass.elements = {
        element(ElementKind::Label, "lblPass"),
        element(ElementKind::Label, "lblTime"),
        element(ElementKind::Label, "lblNextPass", {}, {}, true),
        element(ElementKind::Label, "lblClockNotice", {}, {}, true),
        infoBack,
        element(ElementKind::Label, "lblUserId", {}, {}, true),
        element(ElementKind::Button, "RefrestOtp", "RefrestOtp", "校准"),
        element(ElementKind::Button, "btnDisInfo", "btnDisInfo", "信息"),
        element(ElementKind::Button, "btnDisHelp", "btnDisHelp", "帮助"),
    };

    ui::SceneDescription replace;
    replace.identifier = storyboard::kReplacePhoneScene;
    replace.make = [] { return std::make_shared<ZelReplacePhoneViewController>(); };
    replace.tabTitle = "更换手机";
    replace.elements = {
        element(ElementKind::Control, "background", "backHidePad"),
        element(ElementKind::TextField, "txtPhone"),
        element(ElementKind::TextField, "txtSecCode"),
        element(ElementKind::Button, "btnSendCode", "btnSendCode", "获取验证码"),
        element(ElementKind::Button, "btnBindPhone", "btnBindPhone", "绑定"),
    };

    ui::SceneDescription help;
    help.identifier = storyboard::kHelpScene;
    help.make = [] { return std::make_shared<MavHelpViewController>(); };
    help.tabTitle = "帮助";
    help.elements = {element(ElementKind::WebView, "webView")};

    ui::SceneDescription mainView;
    mainView.identifier = storyboard::kMainView;
    mainView.make = [] { return std::make_shared<ui::TabBarController>(); };
    mainView.tabs = {storyboard::kPassScene, storyboard::kReplacePhoneScene,
                     storyboard::kHelpScene};

    d.scenes = {bind, mainView, pass, replace, help};
    return d;
}

}  // namespace

const ui::StoryboardDescription& mainStoryboardDescription() {
    static const ui::StoryboardDescription description = build();
    return description;
}

void registerMainStoryboard() {
    ui::Storyboard::registerDescription(mainStoryboardDescription());
}

}  // namespace zel
