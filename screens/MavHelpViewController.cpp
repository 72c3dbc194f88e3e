#include "screens/MavHelpViewController.h"

#include "screens/Forms.h"
#include "service/MavTools.h"

namespace zel {

MavHelpViewController::MavHelpViewController() = default;

std::unique_ptr<ui::Form> MavHelpViewController::loadForm() {
    return installedForms().build(*this);
}

void MavHelpViewController::connect(const Outlets& outlets) {
    webView = &outlets.webView;
}

void MavHelpViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    // A plain GET: the help page is not a signed request.
    if (webView != nullptr) {
        // Skipped when no form has connected a web view.
        webView->loadRequest(helpPageUrl());
    }
}

std::string MavHelpViewController::helpPageUrl() {
    return MavTools::serviceUrl("/help/default.html");
}

}  // namespace zel
