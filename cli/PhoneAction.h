#pragma once
// What the send-code and bind verbs do before their action, as the screen they stand for does
// when it loads: the bind phone screen when the launch leaves the token unbound, else the
// replace phone screen of the main tab view.
#include "service/UseCases.h"

namespace zel::cli {

// Unbound: the bind phone screen's load (a reachability monitor, then a calibration whatever
// its outcome), then the bounded wait a person's typing gives the monitor's first report.
// Bound: the replace phone screen's load (a monitor). The network gate of that screen's actions.
usecases::NetworkGate preparePhoneAction();

}  // namespace zel::cli
