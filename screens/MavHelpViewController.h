#pragma once
// The help screen: the service's help page in a web view, requested once per screen instance
// when its view loads.
#include <memory>
#include <string>

#include "ui/View.h"
#include "ui/ViewController.h"

namespace zel {

class MavHelpViewController : public ui::ViewController {
public:
    MavHelpViewController();

    // The views of the screen's form, bound by connect().
    struct Outlets {
        ui::WebView& webView;
    };
    // Points the outlet at the form's web view. The face's form calls it when the view loads.
    void connect(const Outlets& outlets);

    ui::WebView* webView = nullptr;  // outlet (weak; null until the view loads)

    void viewDidLoad() override;

    // The service's origin + "/help/default.html" (MavTools::serviceUrl).
    static std::string helpPageUrl();

protected:
    std::unique_ptr<ui::Form> loadForm() override;
};

}  // namespace zel
