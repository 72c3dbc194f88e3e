#pragma once
// Views of the UI layer: the toolkit-free stand-ins for the platform's view, label, text field,
// image view, web view and controls. A view controller owns its root view; a view owns its
// subviews. Outlets are plain non-owning pointers into that tree, set when the storyboard
// connects them, and stay valid for as long as the view controller keeps its view (for ever,
// once loaded).
//
// Binding a toolkit (the Qt face): every state accessor below is virtual. A face subclass
// overrides the setter to call the base (which keeps the value) and then update its widget,
// and may override a getter to read the widget (a text field's text as the user typed it).
// Everything here is used on the main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zel::ui {

// The common base of views and view controllers: what an action or a segue names as its
// sender.
class Responder {
public:
    virtual ~Responder() = default;
};

class View : public Responder {
public:
    View() = default;
    explicit View(std::string name) : name_(std::move(name)) {}
    ~View() override;
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // The name under which the storyboard knows the view: the outlet or action name for
    // connected views (the Qt face uses the widget's objectName).
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

    virtual bool isHidden() const { return hidden_; }
    virtual void setHidden(bool hidden) { hidden_ = hidden; }

    // Takes ownership of `view` and returns it, typed.
    template <typename T>
    T* addSubview(std::unique_ptr<T> view) {
        T* raw = view.get();
        adopt(std::unique_ptr<View>(std::move(view)));
        return raw;
    }
    const std::vector<std::unique_ptr<View>>& subviews() const { return subviews_; }
    View* superview() const { return superview_; }

    // Depth-first search of this view and its subviews for the first view named `name` that
    // is a `T`; nullptr when there is none.
    template <typename T = View>
    T* find(const std::string& name) {
        return dynamic_cast<T*>(
            findView(name, [](View* v) { return dynamic_cast<T*>(v) != nullptr; }));
    }

private:
    void adopt(std::unique_ptr<View> view);
    View* findView(const std::string& name, const std::function<bool(View*)>& matches);

    std::string name_;
    bool hidden_ = false;
    View* superview_ = nullptr;
    std::vector<std::unique_ptr<View>> subviews_;
};

// A static text.
class Label : public View {
public:
    using View::View;
    virtual std::string text() const { return text_; }
    virtual void setText(const std::string& text) { text_ = text; }

private:
    std::string text_;
};

// An editable one-line text. At most one text field of the process is the first responder
// (holds the keyboard) at a time.
class TextField : public View {
public:
    using View::View;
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
    using View::View;
    virtual std::string imageName() const { return imageName_; }
    virtual void setImageName(const std::string& name) { imageName_ = name; }

private:
    std::string imageName_;
};

// A web page view. loadRequest starts loading `url` with a plain GET carrying no headers of the
// application's own, and returns at once; the view follows links on its own. The base keeps
// every requested URL in order (the headless face shows no page; the Qt face loads it).
class WebView : public View {
public:
    using View::View;
    virtual void loadRequest(const std::string& url) { requests_.push_back(url); }
    // Every URL handed to loadRequest, in order.
    const std::vector<std::string>& requests() const { return requests_; }

private:
    std::vector<std::string> requests_;
};

// A view that sends actions: the sender of every button action. The storyboard connects each
// action name to a handler with addAction; a tap (sendActions) calls the handlers in order.
class Control : public View {
public:
    using Action = std::function<void(Control& sender)>;
    using View::View;

    void addAction(Action action) { actions_.push_back(std::move(action)); }
    // What a tap does: every connected action, in the order connected, with this control as
    // the sender. A face calls it when the user taps the control.
    virtual void sendActions();

    virtual bool isEnabled() const { return enabled_; }
    virtual void setEnabled(bool enabled) { enabled_ = enabled; }

private:
    std::vector<Action> actions_;
    bool enabled_ = true;
};

// A button with a title.
class Button : public Control {
public:
    using Control::Control;
    virtual std::string title() const { return title_; }
    virtual void setTitle(const std::string& title) { title_ = title; }

private:
    std::string title_;
};

}  // namespace zel::ui
