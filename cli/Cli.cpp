#include "cli/Cli.h"

#include <array>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/Verbs.h"
#include "platform/FailureCause.h"
#include "platform/Locale.h"
#include "platform/Log.h"
#include "platform/Platform.h"

namespace zel {

namespace cli {

namespace {

// Goes to setLogFile with the log's path; kEnvironmentAndFiles states the same 256 KiB as text, so
// the two must change together.
constexpr std::size_t kLogFileBytes = 256 * 1024;

// One row per verb; the order is the order of the usage text. Every text is the catalogue's
// Chinese source (resources/translations/zeltoken_en.ts holds the English), shown through tr().
constexpr std::array kVerbs = {
    Verb{"code",
         kCodeVerbFlags,
         0,
         2,
         codeVerb,
         "打印现在显示的六位动态密码",
         {"--next  改为下一个时间段的密码",
          "--json  两个密码、剩余秒数和时间段序号，作为一个 JSON 对象",
          "--copy  同时把打印的密码放到剪贴板并读回核对；clipboard_clear_s 秒后清除"},
         "0 已打印；1 无法读取验证码，或未能复制；2 尚未绑定令牌"},
    Verb{"send-code",
         "PHONE",
         1,
         1,
         sendCodeVerb,
         "请服务通过短信向 PHONE 发送验证码",
         {"PHONE  服务所知的手机号码"},
         "0 已发送；1 未发送，原因见标准错误"},
    Verb{
        "bind",
        "PHONE [CODE]",
        1,
        2,
        bindVerb,
        "用收到的验证码把令牌绑定到 PHONE（或迁移到 PHONE）；打印新的密码",
        {"PHONE  接收验证码的手机号码",
         "CODE   验证码；最好省略：这时从不显示输入的提示符或标准输入的第一行读取，其他用户看不到"},
        "0 已绑定并保存；1 被拒绝、没有应答或绑定未能保存"},
    Verb{"watch",
         "",
         0,
         0,
         watchVerb,
         "显示密码和剩余秒数，每秒刷新，直到按 Ctrl-C；最后 10 秒同时显示下一个密码",
         {},
         "0 以 Ctrl-C 结束；1 无法写入标准输出，或验证码已丢失；2 尚未绑定令牌"},
    Verb{"calibrate",
         "",
         0,
         0,
         calibrateVerb,
         "按服务的时间设置时钟偏移",
         {},
         "0 已校准；1 未校准，原因见标准错误"},
    Verb{
        "info", "", 0, 0, infoVerb, "打印绑定的手机号码、时钟偏移和上次的时钟测量", {}, "0 已打印"},
    Verb{"check-update",
         "",
         0,
         0,
         checkUpdateVerb,
         "向应用商店查询其他版本；有则打印提示",
         {},
         "0 已应答（有其他版本时打印提示）；1 没有可用的应答"},
};

// Compares whole names, case included, so "Bind" or "cal" finds nothing and gives nullptr. The
// pointer refers to the static table and stays valid for the whole run.
const Verb* findVerb(std::string_view name) {
    for (const Verb& verb : kVerbs) {
        if (name == verb.name) {
            return &verb;
        }
    }
    return nullptr;
}

// "zeltoken VERB ARGS", as the usage texts show a verb.
std::string verbLine(const Verb& verb) {
    std::string line = std::string("zeltoken ") + verb.name;
    // A verb without arguments gets no trailing space: watch gives "zeltoken watch", bind gives
    // "zeltoken bind PHONE CODE".
    if (*verb.usage != '\0') {
        line += ' ';
        line += verb.usage;
    }
    return line;
}

// Each line, translated, indented by two blanks; a null entry ends the lines.
template <std::size_t N>
void printLines(const std::array<const char*, N>& lines, std::ostream& to) {
    for (const char* line : lines) {
        if (line == nullptr) {
            break;
        }
        to << "  " << i18n::tr(line) << '\n';
    }
}

void printUsage(std::ostream& to) {
    to << i18n::format("用法：%1", {"zeltoken [--verbose] VERB [ARGS]"}) << '\n';
    for (const Verb& verb : kVerbs) {
        to << "  " << verbLine(verb) << '\n';
    }
}

constexpr std::array kEnvironment = {
    "ZELTOKEN_HOME      令牌目录（默认 $XDG_CONFIG_HOME/zeltoken，否则 ~/.config/zeltoken）",
    "ZELTOKEN_SETTINGS  代替令牌目录中 settings.ini 的设置文件",
    "XDG_CONFIG_DIRS    全系统 zeltoken/settings.ini 的目录（默认 /etc/xdg）；用户设置逐项优先",
    "ZELTOKEN_LOG       设为 stderr 时日志写到标准错误而不是日志文件",
    "ZELTOKEN_MODULE_DIR  模块所在目录（默认程序 bin 旁边的 lib/zeltoken）",
    "LANG, LC_ALL, LC_MESSAGES  英文区域设置下所有文字为英文，其他区域设置下为中文",
};
constexpr std::array kFiles = {
    "settings.ini       key = value 形式的设置（service_host、credential_store 等）",
    "preferences.json   绑定的手机号码、时钟偏移、验证码所在的存储",
    "credentials.json   不在 Secret Service 中时的验证码",
    "last-signed        上次签名请求的时间戳，使两个请求不会在同一秒签名",
    "zeltoken.log       日志（最多 256 KiB，之后为 zeltoken.log.1）",
};
constexpr std::array kOptions = {
    "--verbose, -v   日志同时写到标准错误",
    "--version, -V   打印版本",
    "--help, -h      本帮助；`zeltoken VERB --help` 只显示一个命令的帮助",
};

void printHelp(std::ostream& to) {
    to << i18n::format("zeltoken %1：与手机绑定的动态密码令牌", {ZEL_VERSION}) << "\n\n";
    printUsage(to);
    to << '\n' << i18n::tr("命令：") << '\n';
    for (const Verb& verb : kVerbs) {
        to << "  " << verb.name << std::string(14 - std::string_view(verb.name).size(), ' ')
           << i18n::tr(verb.summary) << '\n';
    }
    to << '\n' << i18n::tr("选项：") << '\n';
    printLines(kOptions, to);
    to << '\n' << i18n::tr("环境变量：") << '\n';
    printLines(kEnvironment, to);
    to << i18n::tr("令牌目录中的文件：") << '\n';
    printLines(kFiles, to);
    to << i18n::tr("退出状态：0 成功；1 失败（原因见标准错误）；2 尚未绑定令牌；64 用法错误。")
       << '\n';
}

// One verb only: its usage, what it does, its options and its exit statuses.
void printVerbHelp(const Verb& verb, std::ostream& to) {
    to << i18n::format("用法：%1", {verbLine(verb)}) << "\n  " << i18n::tr(verb.summary) << '\n';
    if (verb.options[0] != nullptr) {
        to << i18n::tr("选项：") << '\n';
        printLines(verb.options, to);
    }
    to << i18n::format("退出状态：%1；64 用法错误。", {i18n::tr(verb.exits)}) << '\n';
}

// Where the log goes for a run of the command line: standard error with --verbose or
// ZELTOKEN_LOG=stderr, else the log file in the token home, so that the verbs' own output is
// all a script or a terminal sees.
void routeLog(bool verbose) {
    const char* chosen = std::getenv("ZELTOKEN_LOG");
    // The null test comes first because a string_view cannot be built from a null pointer. Any
    // value other than exactly "stderr" counts as unset.
    if (verbose || (chosen != nullptr && std::string_view(chosen) == "stderr")) {
        setLogFile({}, 0);
        return;
    }
    setLogFile(tokenHome() / "zeltoken.log", kLogFileBytes);
}

}  // namespace

int notBound(std::ostream& err) {
    err << "zeltoken: "
        << i18n::tr("尚未绑定令牌；请用 `zeltoken send-code PHONE` 和 `zeltoken bind PHONE` 绑定")
        << '\n';
    return kExitUnbound;
}

int usageError(const Verb& verb, std::ostream& err) {
    err << i18n::format("用法：%1", {verbLine(verb)}) << '\n';
    return kExitUsage;
}

}  // namespace cli

namespace {

using cli::kExitFailure;
using cli::Verb;

// Makes sure what was printed reached standard output: a script must not take a code that was
// never written for one that was.
int flushed(int status, std::ostream& out, std::ostream& err) {
    out.flush();
    if (!out) {
        err << "zeltoken: " << i18n::tr("无法写入标准输出") << '\n';
        return kExitFailure;
    }
    return status;
}

// Runs the verb, then says why it failed when the cause is known.
int runVerb(const Verb& verb, const std::vector<std::string>& args, std::istream& in,
            std::ostream& out, std::ostream& err) {
    (void)takeFailureCause();
    // The call above drops any cause left from earlier, so the one read after the handler belongs
    // to this run.
    int status = verb.handler(args, in, out, err);
    // Other statuses, such as 2 for an unbound token or 64 for wrong usage, get no cause line
    // here.
    if (status == kExitFailure) {
        if (std::string cause = takeFailureCause(); !cause.empty()) {
            err << "zeltoken: " << cause << '\n';
        }
    }
    return flushed(status, out, err);
}

}  // namespace

int runCli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err) {
    using namespace cli;
    std::vector<std::string> rest = args;
    bool verbose = false;
    while (!rest.empty() && (rest[0] == "--verbose" || rest[0] == "-v")) {
        verbose = true;
        rest.erase(rest.begin());
    }
    if (rest.empty()) {
        printUsage(err);
        return kExitUsage;
    }
    const std::string& first = rest[0];
    if (first == "--version" || first == "-V") {
        out << "zeltoken " << ZEL_VERSION << '\n';
        return flushed(kExitOk, out, err);
    }
    if (first == "--help" || first == "-h" || first == "help") {
        if (rest.size() > 1) {
            const Verb* verb = findVerb(rest[1]);
            if (verb == nullptr || rest.size() > 2) {
                err << "zeltoken: " << i18n::format("没有“%1”这个命令", {printableText(rest[1])})
                    << '\n';
                printUsage(err);
                return kExitUsage;
            }
            printVerbHelp(*verb, out);
        } else {
            printHelp(out);
        }
        return flushed(kExitOk, out, err);
    }
    const Verb* verb = findVerb(first);
    if (verb == nullptr) {
        err << "zeltoken: " << i18n::format("没有“%1”这个命令", {printableText(first)}) << '\n';
        printUsage(err);
        return kExitUsage;
    }
    const std::vector<std::string> verbArgs(rest.begin() + 1, rest.end());
    if (verbArgs.size() == 1 && (verbArgs[0] == "--help" || verbArgs[0] == "-h")) {
        printVerbHelp(*verb, out);
        return flushed(kExitOk, out, err);
    }
    const auto count = static_cast<int>(verbArgs.size());
    if (count < verb->minArgs || count > verb->maxArgs) {
        return usageError(*verb, err);
    }

    if (platform().preferences != nullptr) {
        return runVerb(*verb, verbArgs, in, out, err);
    }
    routeLog(verbose);
    Result<std::unique_ptr<RealPlatform>> real = RealPlatform::create(tokenHome());
    if (!real) {
        err << "zeltoken: " << i18n::format("无法开始：%1", {real.error()}) << '\n';
        return kExitFailure;
    }
    // Puts platform() back as it was when the verb is done.
    const ScopedPlatform restore(platform());
    real.value()->install();
    return runVerb(*verb, verbArgs, in, out, err);
}

}  // namespace zel
