// The desktop app against its peer, a bare Qt Widgets window with one QLabel (BaselineWindow),
// paired in the same run, for a bound token home, on an X display as a user has one: the
// DISPLAY given, else an Xvfb of the benchmark's own (the offscreen platform hides the cost of
// a GL context at start, for one).
// - Start-up: from fork to the first code on screen. Each reports its first paint on standard
//   output and exits; the wall time to that line is the time, the child's peak RSS the memory.
//   Each iteration starts both, one after the other. Goals: time at most 1.2x the peer's, peak
//   memory at most the peer's + 8 MB.
// - Idle: both windows open side by side (the peer's label redrawn every second, as the app's
//   countdown is), their CPU time and their threads' context switches (wake-ups) counted over
//   10 s after a settling time, all threads and the main thread alone. Goals: CPU at most 1.5x
//   the peer's, at most 2 wake-ups a second.
// Pin the run to chosen CPUs (taskset -c 2,3 ...): both programs inherit them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A bound token home: phone, verification code and offset, the file credential store, and a
// service that is not there (the first paint needs no answer).
fs::path makeBoundHome() {
    fs::path home = fs::temp_directory_path() / ("zel-gui-bench-" + std::to_string(::getpid()));
    fs::create_directories(home / "runtime");
    fs::permissions(home / "runtime", fs::perms::owner_all);
    std::ofstream(home / "settings.ini") << "credential_store = file\n"
                                            "service_host = 127.0.0.1:9\n"
                                            "store_host = 127.0.0.1:9\n";
    std::ofstream(home / "preferences.json") << R"({"sn":"13800138000","time":0})";
    std::ofstream(home / "credentials.json") << R"({"secr":"123456"})";
    fs::permissions(home / "preferences.json", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(home / "credentials.json", fs::perms::owner_read | fs::perms::owner_write);
    return home;
}

// The X display the programs open their windows on: DISPLAY when set, else an Xvfb started for
// the run (gone when the benchmark ends).
class Display {
public:
    static const std::string& name() {
        static Display display;
        return display.name_;
    }
    ~Display() {
        if (xvfb_ > 0) {
            ::kill(xvfb_, SIGTERM);
            ::waitpid(xvfb_, nullptr, 0);
        }
    }

private:
    Display() {
        const char* given = std::getenv("DISPLAY");
        if (given != nullptr && *given != '\0') {
            name_ = given;
            return;
        }
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> words = {"Xvfb", "-displayfd",  fd,          "-screen",
                                          "0",    "1280x800x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        const int spawned = posix_spawnp(&xvfb_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (spawned == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        if (spawned != 0 || number.empty()) {
            xvfb_ = spawned == 0 ? xvfb_ : 0;
            return;
        }
        name_ = ":" + number;
    }

    std::string name_;
    pid_t xvfb_ = 0;
};

struct Run {
    bool ok = false;
    double wallMs = 0;
    double reportedMs = 0;
    long maxRssKb = 0;
    std::string failure;  // what it printed and its status, when not ok
};

// Starts `program` on the display with its standard output on `out` (-1: /dev/null).
pid_t spawnOnDisplay(const fs::path& home, const std::string& program,
                     const std::vector<std::string>& args, int out, int unused) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (unused >= 0) {
        posix_spawn_file_actions_addclose(&actions, unused);
    }
    if (std::getenv("ZEL_BENCH_STDERR") == nullptr) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    std::vector<std::string> env = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + Display::name(),
                                    "ZELTOKEN_HOME=" + home.string(),
                                    "XDG_RUNTIME_DIR=" + (home / "runtime").string()};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("ZELTOKEN_", 0) != 0 &&
            entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0) {
            env.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string path = program;
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argvv;
    for (auto& w : words) {
        argvv.push_back(w.data());
    }
    argvv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, path.c_str(), &actions, nullptr, argvv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

Run startOnce(const fs::path& home, const std::string& program,
              const std::vector<std::string>& args) {
    Run run;
    int out[2];
    if (::pipe(out) != 0) {
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawnOnDisplay(home, program, args, out[1], out[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return run;
    }
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    const auto painted = std::chrono::steady_clock::now();
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.wallMs = std::chrono::duration<double, std::milli>(painted - start).count();
    run.maxRssKb = usage.ru_maxrss;
    const std::string prefix = "first paint: ";
    if (line.rfind(prefix, 0) == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        run.reportedMs = std::atof(line.c_str() + prefix.size());
        run.ok = true;
    } else {
        run.failure = "printed \"" + line + "\", status " + std::to_string(status);
    }
    return run;
}

void BM_GuiFirstCodePaintedVsBaseline(benchmark::State& state) {
    if (Display::name().empty()) {
        state.SkipWithError("no X display: set DISPLAY or install Xvfb");
        return;
    }
    const fs::path home = makeBoundHome();
    double guiMs = 0;
    double baseMs = 0;
    double guiRss = 0;
    double baseRss = 0;
    std::int64_t runs = 0;
    int restarts = 0;
    for (auto _ : state) {
        // Xvfb refuses a connection now and then when clients come and go quickly (a loop of
        // xcb_connect on a busy machine: about one in a thousand), and Qt aborts on it: such a
        // start is taken again, and counted.
        const auto start = [&home, &restarts](const char* program,
                                              const std::vector<std::string>& args) {
            Run run = startOnce(home, program, args);
            for (int again = 0; !run.ok && again < 2; ++again) {
                ++restarts;
                run = startOnce(home, program, args);
            }
            return run;
        };
        const Run base = start(ZEL_BASELINE_PATH, {});
        const Run gui = start(ZEL_GUI_PATH, {"--exit-after-first-paint"});
        if (!gui.ok || !base.ok) {
            const std::string what = (!gui.ok ? "zeltoken-gui: " : "the baseline: ") +
                                     (!gui.ok ? gui.failure : base.failure);
            state.SkipWithError(what.c_str());
            break;
        }
        state.SetIterationTime(gui.wallMs / 1000.0);
        guiMs += gui.wallMs;
        baseMs += base.wallMs;
        guiRss = std::max(guiRss, static_cast<double>(gui.maxRssKb) / 1024.0);
        baseRss = std::max(baseRss, static_cast<double>(base.maxRssKb) / 1024.0);
        ++runs;
    }
    if (runs > 0) {
        state.counters["gui_ms"] = guiMs / static_cast<double>(runs);
        state.counters["baseline_ms"] = baseMs / static_cast<double>(runs);
        state.counters["time_ratio"] = guiMs / baseMs;  // goal: <= 1.2
        state.counters["gui_rss_MB"] = guiRss;
        state.counters["baseline_rss_MB"] = baseRss;
        state.counters["rss_over_baseline_MB"] = guiRss - baseRss;  // goal: <= 8
        state.counters["restarts"] = restarts;
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
}
BENCHMARK(BM_GuiFirstCodePaintedVsBaseline)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// CPU time (ns) and context switches of a live process, summed over its threads.
struct Usage {
    double cpuNs = 0;
    double switches = 0;
    double mainSwitches = 0;  // the main (GUI) thread's alone
    int threads = 0;
};

Usage usageOf(pid_t pid) {
    Usage usage;
    std::error_code error;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double onCpu = 0;
        if (schedstat >> onCpu) {
            usage.cpuNs += onCpu;
        }
        std::ifstream status(task.path() / "status");
        std::string line;
        const bool main = task.path().filename() == std::to_string(pid);
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                const double count = std::atof(line.c_str() + line.find(':') + 1);
                usage.switches += count;
                usage.mainSwitches += main ? count : 0;
            }
        }
        ++usage.threads;
    }
    return usage;
}

void stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

void BM_GuiIdleVsLabelWindow(benchmark::State& state) {
    if (Display::name().empty()) {
        state.SkipWithError("no X display: set DISPLAY or install Xvfb");
        return;
    }
    const fs::path home = makeBoundHome();
    constexpr auto kSettle = std::chrono::seconds(4);
    constexpr double kWindowS = 10.0;
    for (auto _ : state) {
        const pid_t base = spawnOnDisplay(home, ZEL_BASELINE_PATH, {"--idle"}, -1, -1);
        const pid_t gui = spawnOnDisplay(home, ZEL_GUI_PATH, {}, -1, -1);
        std::this_thread::sleep_for(kSettle);
        const Usage base0 = usageOf(base);
        const Usage gui0 = usageOf(gui);
        std::this_thread::sleep_for(std::chrono::duration<double>(kWindowS));
        const Usage base1 = usageOf(base);
        const Usage gui1 = usageOf(gui);
        stop(gui);
        stop(base);
        if (base1.threads == 0 || gui1.threads == 0) {
            state.SkipWithError("a program did not stay open");
            break;
        }
        const double guiCpu = (gui1.cpuNs - gui0.cpuNs) / 1e6 / kWindowS;
        const double baseCpu = (base1.cpuNs - base0.cpuNs) / 1e6 / kWindowS;
        state.SetIterationTime(kWindowS);
        state.counters["gui_cpu_ms_per_s"] = guiCpu;
        state.counters["baseline_cpu_ms_per_s"] = baseCpu;
        state.counters["cpu_ratio"] = guiCpu / baseCpu;  // goal: <= 1.5
        state.counters["gui_wakeups_per_s"] = (gui1.switches - gui0.switches) / kWindowS;  // <= 2
        state.counters["baseline_wakeups_per_s"] = (base1.switches - base0.switches) / kWindowS;
        state.counters["gui_main_wakeups_per_s"] =
            (gui1.mainSwitches - gui0.mainSwitches) / kWindowS;
        state.counters["baseline_main_wakeups_per_s"] =
            (base1.mainSwitches - base0.mainSwitches) / kWindowS;
        state.counters["gui_threads"] = gui1.threads;
        state.counters["baseline_threads"] = base1.threads;
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
}
BENCHMARK(BM_GuiIdleVsLabelWindow)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
