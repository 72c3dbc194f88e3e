#pragma once
// The help screen: the service's help page in a web view, requested once per screen instance
// when its view loads.
#include <string>

#include "ui/ViewController.h"

namespace zel {

class MavHelpViewController : public ui::ViewController {
public:
    MavHelpViewController();

    ui::WebView* webView = nullptr;  // outlet (weak)

    void viewDidLoad() override;
    void didReceiveMemoryWarning() override;

    // "http://" + service host + "/help/default.html".
    static std::string helpPageUrl();
};

}  // namespace zel
