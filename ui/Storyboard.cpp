/*
 * Keeps storyboard descriptions in a process-wide map and makes controllers from them. A
 * Storyboard carries its own copy of its description, so replacing or removing the registered one
 * does not affect it. Instantiating a scene makes the controller and its tab children at once, but
 * leaves the views to a loader that runs later and keeps the Storyboard alive until then.
 */
#include "ui/Storyboard.h"

#include <map>

#include "platform/Log.h"
#include "ui/Application.h"

namespace zel::ui {

namespace {
std::map<std::string, StoryboardDescription>& registry() {
    // Built on the first call, so a registration made during static initialization elsewhere finds
    // the map ready.
    static std::map<std::string, StoryboardDescription> descriptions;
    return descriptions;
}
}  // namespace

const SceneDescription* StoryboardDescription::scene(const std::string& identifier) const {
    for (const auto& s : scenes) {
        if (s.identifier == identifier) {
            return &s;
        }
    }
    return nullptr;
}

void Storyboard::registerDescription(StoryboardDescription description) {
    // Copied out first, because the description itself is moved into the map by the next
    // statement.
    std::string name = description.name;
    registry().insert_or_assign(std::move(name), std::move(description));
}

void Storyboard::unregisterDescription(const std::string& name) {
    registry().erase(name);
}

std::shared_ptr<Storyboard> Storyboard::storyboardWithName(const std::string& name) {
    auto it = registry().find(name);
    if (it == registry().end()) {
        return nullptr;
    }
    return std::make_shared<Storyboard>(it->second);
}

Storyboard::Storyboard(StoryboardDescription description) : description_(std::move(description)) {}

std::shared_ptr<ViewController> Storyboard::instantiateInitialViewController() {
    return instantiateViewControllerWithIdentifier(description_.initialScene);
}

std::shared_ptr<ViewController> Storyboard::instantiateViewControllerWithIdentifier(
    const std::string& identifier) {
    const SceneDescription* scene = description_.scene(identifier);
    // A scene without a make function is treated like an unknown one. An empty or wrong
    // initialScene also ends up here.
    if (scene == nullptr || !scene->make) {
        return nullptr;
    }
    std::shared_ptr<ViewController> controller = scene->make();
    if (controller == nullptr) {
        return nullptr;
    }
    // Needs a Storyboard owned by a shared_ptr, as storyboardWithName returns; on any other,
    // shared_from_this throws.
    auto self = shared_from_this();
    controller->setStoryboard(self, identifier);
    // The views are built when first needed, by the face installed at that time.
    controller->setViewLoader([self, identifier](ViewController& target) -> std::unique_ptr<View> {
        // The scene is looked up again in the description that self keeps alive, so the loader
        // holds no raw pointer to it.
        const SceneDescription* s = self->description_.scene(identifier);
        if (s == nullptr) {
            return nullptr;
        }
        return Application::shared().viewFactory().loadView(self->description_, *s, target);
    });
    if (!scene->tabs.empty()) {
        auto* tabs = dynamic_cast<TabBarController*>(controller.get());
        if (tabs == nullptr) {
            logf("storyboard %s: scene %s has tabs but is no tab bar controller",
                 description_.name.c_str(), identifier.c_str());
            return nullptr;
        }
        std::vector<std::shared_ptr<ViewController>> children;
        for (const auto& childId : scene->tabs) {
            // Recursive, so a tab may itself be a tab bar scene. One child that fails makes the
            // whole scene fail: with tabs {a, b} and b unknown, the finished a is dropped and
            // nullptr is returned.
            auto child = instantiateViewControllerWithIdentifier(childId);
            if (child == nullptr) {
                logf("storyboard %s: tab %s of %s cannot be made", description_.name.c_str(),
                     childId.c_str(), identifier.c_str());
                return nullptr;
            }
            children.push_back(std::move(child));
        }
        tabs->setViewControllers(std::move(children));
    }
    return controller;
}

std::string Storyboard::segueDestination(const std::string& source,
                                         const std::string& segue) const {
    const SceneDescription* scene = description_.scene(source);
    if (scene == nullptr) {
        return {};
    }
    // Only the source scene's own segues are searched, so two scenes may use one segue identifier
    // for different destinations.
    for (const auto& s : scene->segues) {
        if (s.identifier == segue) {
            return s.destination;
        }
    }
    return {};
}

}  // namespace zel::ui
