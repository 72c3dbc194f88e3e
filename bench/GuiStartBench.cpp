// Start-up of the desktop app: from fork to the first code on screen, for a bound token home,
// offscreen, paired in the same run with its peer, a bare Qt Widgets window with one QLabel
// (BaselineWindow). Each reports its first paint on standard output and exits; the wall time to
// that line is the time, the child's peak RSS the memory. Each iteration starts both, one after
// the other. Goals: time at most 1.2x the peer's, peak memory at most the peer's + 8 MB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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

struct Run {
    bool ok = false;
    double wallMs = 0;
    double reportedMs = 0;
    long maxRssKb = 0;
};

Run startOnce(const fs::path& home, const std::string& program,
              const std::vector<std::string>& args) {
    Run run;
    int out[2];
    if (::pipe(out) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "ZELTOKEN_HOME=" + home.string(),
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
    char** argv = argvv.data();

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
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
    }
    return run;
}

void BM_GuiFirstCodePaintedVsBaseline(benchmark::State& state) {
    const fs::path home = makeBoundHome();
    double guiMs = 0;
    double baseMs = 0;
    double guiRss = 0;
    double baseRss = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const Run base = startOnce(home, ZEL_BASELINE_PATH, {});
        const Run gui = startOnce(home, ZEL_GUI_PATH, {"--exit-after-first-paint"});
        if (!gui.ok || !base.ok) {
            state.SkipWithError("a program did not report its first paint");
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
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
}
BENCHMARK(BM_GuiFirstCodePaintedVsBaseline)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
