#include "screens/MavHelpViewController.h"

#include "service/MavTools.h"

namespace zel {

MavHelpViewController::MavHelpViewController() {
    registerOutlet("webView", webView);
}

void MavHelpViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    // A plain GET: the help page is not a signed request.
    if (webView != nullptr) {
        webView->loadRequest(helpPageUrl());
    }
}

void MavHelpViewController::didReceiveMemoryWarning() {
    ui::ViewController::didReceiveMemoryWarning();
}

std::string MavHelpViewController::helpPageUrl() {
    return MavTools::serviceUrl("/help/default.html");
}

}  // namespace zel
