#include "app/LaunchChoice.h"

#include "core/TokenStore.h"

namespace zel {

LaunchChoice launchChoice() {
    // Emptiness alone decides: one blank is a bound token; the verification code is not read.
    return TokenStore::current().boundPhone().empty() ? LaunchChoice::BindPhoneScreen
                                                      : LaunchChoice::MainView;
}

}  // namespace zel
