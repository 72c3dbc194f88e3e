#pragma once
// The desktop app's switches for benchmarks and screenshots (docs/DESIGN.md lists them; the
// user's --help does not): --exit-after-first-paint prints "first paint: N ms" once the first
// code is on screen and exits; --screenshot=FILE [--tab=N] [--settle-ms=N] saves the window.
#include <chrono>
#include <functional>
#include <string>

namespace zel::qt {

class QtFace;

struct BenchOptions {
    bool exitAfterFirstPaint = false;
    std::string screenshot;
    int tab = -1;
    int settleMs = 1500;

    bool any() const { return exitAfterFirstPaint || !screenshot.empty(); }
};

enum class Taken { No, Yes, Bad };
// Takes `arg` when it is one of these switches; Bad on a bad value.
Taken takeBenchOption(const char* arg, BenchOptions& options);

// Sets the face's first-paint hook for the switches given (nothing when none is).
void installBenchHooks(QtFace& face, const BenchOptions& options,
                       std::chrono::steady_clock::time_point started);

// Runs `then` once the password screen's code (six digits) has been painted; at once after the
// first paint of a screen without one.
void whenCodePainted(std::function<void()> then);

// Parses a whole number from 0 to 100000.
bool parseSmallInt(const char* text, int* out);

}  // namespace zel::qt
