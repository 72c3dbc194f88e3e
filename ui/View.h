#pragma once
// Views of the UI layer: the toolkit-free stand-ins for the platform's label, text field, image
// view, web view and controls. A screen's outlets are typed pointers to them, bound once when
// its form is built (screens/Forms.h); the form owns them.
//
// Binding a toolkit (the Qt face): every state accessor below is virtual. A face subclass
// overrides the setter to call the base (which keeps the value) and then update its widget,
// and may override a getter to read the widget (a text field's text as the user typed it).
// Everything here is used on the main thread only.
#include <functional>
#include <string>
#include <vector>

namespace zel::ui {

class View {
public:
    View() = default;
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    virtual bool isHidden() const { return hidden_; }
    virtual void setHidden(bool hidden) { hidden_ = hidden; }

private:
    bool hidden_ = false;
};

// A static text.
class Label : public View {
public:
    virtual std::string text() const { return text_; }
    virtual void setText(const std::string& text) { text_ = text; }

private:
    std::string text_;
};

// An editable one-line text. At most one text field of the process is the first responder
// (holds the keyboard) at a time.
class TextField : public View {
public:
    ~TextField() override;

    virtual std::string text() const { return text_; }
    virtual void setText(const std::string& text) { text_ = text; }

    // Takes the keyboard (the previous first responder gives it up). Returns true.
    virtual bool becomeFirstResponder();
    // Gives the keyboard up when this field holds it; returns true (also when it did not).
    virtual bool resignFirstResponder();
    virtual bool isFirstResponder() const;

    // The process's first responder, nullptr when no field holds the keyboard.
    static TextField* currentFirstResponder();

private:
    std::string text_;
};

// An image from the application's resources, named (e.g. "info_back").
class ImageView : public View {
public:
    virtual std::string imageName() const { return imageName_; }
    virtual void setImageName(const std::string& name) { imageName_ = name; }

private:
    std::string imageName_;
};

// A web page view. loadRequest starts loading `url` with a plain GET carrying no headers of the
// application's own, and returns at once; the view follows links on its own. The base keeps
// every requested URL in order (the plain form shows no page; the Qt face loads it).
class WebView : public View {
public:
    virtual void loadRequest(const std::string& url) { requests_.push_back(url); }
    // Every URL handed to loadRequest, in order.
    const std::vector<std::string>& requests() const { return requests_; }

private:
    std::vector<std::string> requests_;
};

// A view that sends an action: the sender of a screen's action. The screen sets the action when
// its form is bound; a tap (sendActions) runs it with this control as the sender.
class Control : public View {
public:
    using Action = std::function<void(Control& sender)>;

    void setAction(Action action) { action_ = std::move(action); }
    // What a tap does. A face calls it when the user taps the control.
    virtual void sendActions();

    virtual bool isEnabled() const { return enabled_; }
    virtual void setEnabled(bool enabled) { enabled_ = enabled; }

private:
    Action action_;
    bool enabled_ = true;
};

// A button with a title.
class Button : public Control {
public:
    virtual std::string title() const { return title_; }
    virtual void setTitle(const std::string& title) { title_ = title; }

private:
    std::string title_;
};

}  // namespace zel::ui
