#pragma once
// Work a thread puts off to the end of its current round of events. The database's pipeline
// answers many requests in one round; the HTTP engine hands each I/O thread its answers of the
// round in one wake at the end instead of one wake per answer.
#include <functional>
#include <utility>
#include <vector>

namespace zel::server {

class EndOfRound {
public:
    // Opens a round on this thread; its destructor runs what was put off, in order.
    class Scope {
    public:
        Scope() { ++depth(); }
        ~Scope() {
            if (--depth() == 0) {
                runAll();
            }
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    // True inside a round on this thread.
    static bool active() { return depth() > 0; }

    // Puts `work` off to the end of the round, once for each `key` however often it is asked.
    static void defer(const void* key, std::function<void()> work) {
        for (const auto& entry : pending()) {
            if (entry.first == key) {
                return;
            }
        }
        pending().emplace_back(key, std::move(work));
    }

private:
    static int& depth() {
        thread_local int value = 0;
        return value;
    }
    static std::vector<std::pair<const void*, std::function<void()>>>& pending() {
        thread_local std::vector<std::pair<const void*, std::function<void()>>> list;
        return list;
    }
    static void runAll() {
        auto list = std::move(pending());
        pending().clear();
        for (auto& entry : list) {
            entry.second();
        }
    }
};

}  // namespace zel::server
