#pragma once
// A thread that takes no process signals: SIGINT and SIGTERM belong to the main thread, which
// waits for them (sigwait) to stop the service in order. A thread started without this may be
// the one the kernel picks, and the signal's default action would end the process at once.
#include <signal.h>

#include <thread>
#include <utility>

namespace zel::server {

template <typename F>
std::thread startQuietThread(F body) {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
}

}  // namespace zel::server
