// zelserver: the reference service. `serve` (the default) answers the token's requests;
// `unlock PHONE` and `bindings` are the operator's commands on the same database.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "server/Accounts.h"
#include "server/AuditTrail.h"
#include "server/ClientSettings.h"
#include "server/ClockSteps.h"
#include "server/CommandLine.h"
#include "server/DataFolder.h"
#include "server/EventSender.h"
#include "server/OperatorEvents.h"
#include "server/PhoneText.h"
#include "server/SecretBox.h"
#include "server/ServerConfig.h"
#include "server/ServerCore.h"
#include "server/VerifyKeys.h"
#include "server/http/HttpServer.h"
#include "server/net/BodySigner.h"
#include "server/net/HttpPost.h"
#include "server/sms/SmsGateway.h"
#include "server/store/Store.h"
#include "wire/ServerTime.h"
#include "wire/TokenCodeMath.h"

namespace {

using namespace zel;
using namespace zel::server;

// Printed to stderr with exit code 2 when the command line matches no known form. The forms are
// listed a second time in main's `valid` expression, so a new command has to be added in both
// places.
constexpr const char* kUsage =
    "usage: zelserver [--settings FILE] [serve | unlock PHONE | bindings | account add USER PHONE "
    "|\n"
    "       account remove USER | account list | account import FILE |\n"
    "       clock-check | reset-steps PHONE|--all | client-settings [--host HOST] |\n"
    "       unbind PHONE | audit [--since TIME] [--phone PHONE] [--json]]";

// The largest import file read; far past any organisation's users.
constexpr std::uintmax_t kImportMaxBytes = 64u << 20;

// The key of the webhook's signatures, when one is set.
Result<std::optional<BodySigner>> loadWebhookSigner(const ServerConfig& config) {
    // Three outcomes reach the caller: a failure when a named key file does not load, an empty
    // optional when no file is set, and a signer otherwise. Only the failure stops the service;
    // without a setting the webhook still sends, unsigned, and the log says so.
    if (config.webhookSecretFile.empty()) {
        logLine("webhook_secret_file is not set: the SMS webhook's messages carry no signature");
        return std::optional<BodySigner>();
    }
    auto signer = BodySigner::load(config.webhookSecretFile, "webhook_secret_file");
    if (!signer) {
        return Result<std::optional<BodySigner>>::failure(signer.code(), signer.error());
    }
    return std::optional<BodySigner>(std::move(signer.value()));
}

// Builds the service from the gateway up, runs it until it is stopped, and returns the process's
// exit code. The core takes the gateway, store and clock by reference, so they are declared before
// it; the event sender uses the core's counters and so comes after it. Locals are destroyed in
// reverse order, which takes down the HTTP server first and the gateway last.
int serve(const ServerConfig& config, const Settings& settings, Store& store, const SecretBox& box,
          VerifyKeys keys) {
    std::unique_ptr<SmsGateway> gateway;
    if (config.gateway == GatewayKind::Webhook) {
        auto signer = loadWebhookSigner(config);
        if (!signer) {
            std::cerr << "zelserver: " << signer.error() << "\n";
            return 1;
        }
        gateway = makeWebhookGateway(config.webhookUrl, 10000, config.webhookCaFile,
                                     std::move(signer.value()));
    } else {
        gateway = makeOutboxGateway(config.outboxPath, config.outboxEcho, &std::cout);
    }
    SystemClock clock;
    ServerCore core(config, settings, store, *gateway, clock);
    std::unique_ptr<EventSender> events;
    // Without an events_url `events` stays null, and the later start and stop are skipped. With
    // one, a key is required: unlike the webhook's, these messages have no unsigned mode here.
    if (!config.eventsUrl.empty()) {
        auto signer = BodySigner::load(config.eventsSecretFile, "events_secret_file");
        if (!signer) {
            std::cerr << "zelserver: " << signer.error() << "\n";
            return 1;
        }
        events = std::make_unique<EventSender>(
            store, clock, HttpPost(config.eventsUrl, kEventTimeoutMs, config.eventsCaFile),
            std::move(signer.value()), core.counters());
    }
    // The core gets its secret box, verification keys and help page before the HTTP server is even
    // constructed, so no request can meet a half-prepared core.
    core.sealSecretsWith(box);
    core.acceptVerifyKeys(std::move(keys));
    core.loadHelpPage();
    core.checkClock();
    // Events past audit_days go in small batches on a thread of their own.
    AuditPruner pruner(store, clock, config.auditDays, [](const Result<std::size_t>& pruned) {
        if (!pruned) {
            logf("audit trail: pruning failed: %s", pruned.error().c_str());
        } else if (pruned.value() > 0) {
            logf("audit trail: %zu events past audit_days pruned", pruned.value());
        }
    });
    HttpServer http(core, config);
    // Binding comes before the waiter thread exists. A return on failure is simple here; after the
    // thread has started, leaving without joining it would make std::thread's destructor end the
    // process.
    const auto port = http.bind();
    if (!port) {
        std::cerr << "zelserver: " << port.error() << "\n";
        return 1;
    }

    // SIGINT and SIGTERM stop the server; they are taken by one thread, blocked in the others.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A new thread inherits its creator's signal mask, so the signals are blocked before the
    // waiter is created. sigwait needs them blocked as well: unblocked, a SIGTERM would take its
    // default action and end the process at once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // The lambda refers to `stopSignals` and `http` on this stack frame, so the thread must be
    // joined before serve returns.
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        http.stop();
    });

    const auto hostPort = [](const std::string& host, int number) {
        const bool v6 = host.find(':') != std::string::npos;
        return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(number);
    };
    // Printed only after the bind succeeded, with the port it reported. std::endl flushes, so a
    // program reading this output through a pipe sees the lines at once and not when a buffer
    // fills.
    std::cout << "zelserver listening on " << hostPort(config.listenHost, port.value()) << "\n"
              << "zelserver admin on " << hostPort(config.adminHost, http.adminPort()) << std::endl;
    logf("serving on port %d with %s storage and the %s gateway", port.value(), store.backend(),
         gateway->name());
    if (events) {
        logLine("relying parties' events are queued and delivered to events_url");
        events->start();
    }
    // The bindings kept in memory load while the service answers (PostgreSQL; the others keep
    // none): until a key is loaded its verification reads the binding.
    const auto fillStart = std::chrono::steady_clock::now();
    // The start time and capacity are copied into the callback, so it depends on none of serve's
    // locals. A failed load is only logged and does not stop the service; a load of zero bindings
    // logs nothing.
    store.warmBindingCache(
        [fillStart, capacity = config.bindingCacheEntries](const Result<std::size_t>& loaded) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - fillStart)
                                .count();
            if (!loaded) {
                logf("binding cache: loading failed after %lld ms: %s", static_cast<long long>(ms),
                     loaded.error().c_str());
            } else if (loaded.value() > 0) {
                logf("binding cache: %zu bindings loaded in %lld ms (binding_cache_entries = %zu)",
                     loaded.value(), static_cast<long long>(ms), capacity);
            }
        });
    // Holds this thread until the server ends, either through http.stop() from the waiter or on
    // its own. The result is kept so that the clean-up below runs in both cases before it becomes
    // the exit code.
    const bool served = http.serve();
    if (events) {
        events->stop();  // after the try under way, at most one deadline
    }
    // If the server ended without a signal, the waiter still sits in sigwait and join would hang.
    // The SIGTERM sent to that thread wakes it, and it then calls http.stop() once more. If it has
    // already returned, its handle is still valid because it has not been joined yet.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    logLine("zelserver stopped");
    return served ? 0 : 1;
}

int unlock(Store& store, const ServerConfig& config, const std::string& phone) {
    // Every spelling of the number names the same lockout.
    const std::string key = canonicalPhone(phone, config.defaultCountryCode);
    // The result has three states: an error from the store, false for a phone it does not know,
    // and true for an unlocked one. The first two both exit with 1. The event carries the phone as
    // typed as well as its key, while the terminal and the log get the masked form only.
    const auto known = store.unlock(
        key, operatorEvent(EventKind::Unlocked, truncatedSeconds(SystemClock().now()), phone, key));
    if (!known) {
        std::cerr << "zelserver: " << known.error() << "\n";
        return 1;
    }
    if (!known.value()) {
        std::cerr << "zelserver: no such phone: " << maskPhone(phone) << "\n";
        return 1;
    }
    std::cout << "unlocked " << maskPhone(phone) << "\n";
    logf("phone %s unlocked by the operator", maskPhone(phone).c_str());
    return 0;
}

int listBindings(Store& store) {
    const auto bindings = store.bindings();
    if (!bindings) {
        std::cerr << "zelserver: " << bindings.error() << "\n";
        return 1;
    }
    // The secret is never shown; device fields stored before they were checked may hold
    // control characters, shown as "?" so they cannot move the terminal.
    const auto shown = [](std::string text) {
        // The cast to unsigned char keeps UTF-8 text intact: where char is signed, bytes from 0x80
        // up are negative and would pass the `< 0x20` test. Tabs and line breaks become "?" too,
        // so a stored value cannot shift the columns or add a row.
        for (char& c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                c = '?';
            }
        }
        return text;
    };
    std::cout << "phone\tdevice\tplatform\tmodel\tversion\tbound (UTC)\n";
    for (const auto& b : bindings.value()) {
        std::cout << maskPhone(b.phone) << "\t" << shown(b.device) << "\t" << shown(b.platform)
                  << "\t" << shown(b.model) << "\t" << shown(b.version) << "\t"
                  << formatUtcTimestamp(b.boundAt) << "\n";
    }
    return 0;
}

// Shared by `account add`, with a list of one, and `account import`. The store answers with the
// number of new accounts, and the rest of the list counts as replaced: 5 accounts with 3 new are
// reported as 3 added, 2 replaced.
int addAccounts(Store& store, const std::vector<Account>& accounts) {
    const auto added = store.putAccounts(
        accounts, operatorEvent(EventKind::AccountAdded, truncatedSeconds(SystemClock().now())));
    if (!added) {
        std::cerr << "zelserver: " << added.error() << "\n";
        return 1;
    }
    logf("accounts stored by the operator: %zu new, %zu replaced", added.value(),
         accounts.size() - added.value());
    std::cout << "accounts: " << added.value() << " added, " << accounts.size() - added.value()
              << " replaced\n";
    return 0;
}

int accountCommand(Store& store, const ServerConfig& config, const std::vector<std::string>& args) {
    // Relies on main having checked the verb and its number of arguments, so the indexes used here
    // exist. args[0] is "account", args[1] the verb, and its operands start at args[2]. A verb
    // that none of the branches takes is `list`.
    const std::string& verb = args[1];
    if (verb == "add") {
        const auto account = makeAccount(args[2], args[3], config.defaultCountryCode);
        if (!account) {
            std::cerr << "zelserver: " << account.error() << "\n";
            return 1;
        }
        return addAccounts(store, {account.value()});
    }
    if (verb == "remove") {
        const auto removed = store.removeAccount(
            args[2],
            operatorEvent(EventKind::AccountRemoved, truncatedSeconds(SystemClock().now())));
        if (!removed) {
            std::cerr << "zelserver: " << removed.error() << "\n";
            return 1;
        }
        if (!removed.value()) {
            std::cerr << "zelserver: no such account\n";
            return 1;
        }
        std::cout << "account removed\n";
        return 0;
    }
    if (verb == "import") {
        std::error_code ec;
        // The error_code overload reports a missing file through `ec` instead of throwing. The
        // size is checked before the read because the whole file is then held in memory.
        const auto size = std::filesystem::file_size(args[2], ec);
        if (ec || size > kImportMaxBytes) {
            std::cerr << "zelserver: cannot read " << args[2] << ": "
                      << (ec ? ec.message() : "larger than 64 MiB") << "\n";
            return 1;
        }
        std::ifstream in(args[2], std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // Catches a file that could not be opened, which leaves `in` failed without reaching its
        // end. An empty file passes: copying no characters marks `text` as failed, not `in`, and
        // parseAccounts gets an empty text.
        if (!in && !in.eof()) {
            std::cerr << "zelserver: cannot read " << args[2] << "\n";
            return 1;
        }
        // The whole text is parsed before anything is stored, so an error in it leaves the
        // accounts as they were.
        const auto accounts = parseAccounts(text.str(), config.defaultCountryCode);
        if (!accounts) {
            std::cerr << "zelserver: " << args[2] << ": " << accounts.error()
                      << " (nothing imported)\n";
            return 1;
        }
        return addAccounts(store, accounts.value());
    }
    // list: the phones masked, as `bindings` shows them, and whether a token is bound to each.
    const auto accounts = store.accounts();
    const auto bindings = store.bindings();
    if (!accounts || !bindings) {
        std::cerr << "zelserver: " << (!accounts ? accounts.error() : bindings.error()) << "\n";
        return 1;
    }
    // A binding's phone is turned into its canonical key before the comparison, since the same
    // number may be spelled differently in the binding and in the account. The set then answers
    // each account with one lookup instead of a pass over the bindings.
    std::set<std::string> boundKeys;
    for (const auto& b : bindings.value()) {
        boundKeys.insert(canonicalPhone(b.phone, config.defaultCountryCode));
    }
    std::cout << "user\tphone\tbound\n";
    for (const auto& a : accounts.value()) {
        std::cout << a.user << "\t" << maskPhone(a.phone) << "\t"
                  << (boundKeys.count(a.key) != 0 ? "yes" : "no") << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a connection whose peer has closed raises SIGPIPE, which by default ends the
    // process. Ignored, it leaves the write to fail with EPIPE, an ordinary error for the caller.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << helpText();
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << versionText() << "\n";
        return 0;
    }
    std::string settingsPath;
    // `--settings` counts only as the first argument and is removed with its file, so a command's
    // position stays fixed: "--settings f unlock P" leaves "unlock P". Alone, without a file, it
    // is taken as the command and refused as invalid.
    if (args.size() >= 2 && args[0] == "--settings") {
        settingsPath = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    const std::string command = args.empty() ? "serve" : args[0];
    // Checks the shape of each command, so the code below can index `args` without looking at its
    // size again. `audit` passes with any arguments because parseAuditQuery judges them later. A
    // bad command line exits with 2, a failure while running with 1.
    const bool valid = (command == "serve" && args.size() <= 1) ||
                       (command == "bindings" && args.size() == 1) ||
                       (command == "unlock" && args.size() == 2) ||
                       (command == "clock-check" && args.size() == 1) ||
                       (command == "reset-steps" && args.size() == 2) ||
                       (command == "unbind" && args.size() == 2) || command == "audit" ||
                       (command == "account" && args.size() >= 2 &&
                        ((args[1] == "add" && args.size() == 4) ||
                         ((args[1] == "remove" || args[1] == "import") && args.size() == 3) ||
                         (args[1] == "list" && args.size() == 2))) ||
                       (command == "client-settings" &&
                        (args.size() == 1 || (args.size() == 3 && args[1] == "--host")));
    if (!valid) {
        std::cerr << kUsage << "\n";
        return 2;
    }

    // An operator's command without --settings reads the service's file, never a database of
    // its own making in the working folder.
    if (settingsPath.empty()) {
        auto chosen = settingsForCommand(command == "serve", std::getenv("ZELTOKEN_SETTINGS"),
                                         kSystemSettingsPath);
        if (!chosen) {
            std::cerr << "zelserver: " << chosen.error() << "\n";
            return 1;
        }
        // The chosen path may be empty, and the settings are then loaded by
        // Settings::loadForProcess() below. A path chosen here goes through the same existence
        // check as one given on the command line.
        settingsPath = chosen->string();
    }
    // A file named on the command line must be there: a typo would otherwise serve defaults.
    std::error_code ec;
    if (!settingsPath.empty() && !std::filesystem::is_regular_file(settingsPath, ec)) {
        std::cerr << "zelserver: no settings file " << settingsPath << "\n";
        return 1;
    }
    auto settings =
        settingsPath.empty() ? Settings::loadForProcess() : Settings::load(settingsPath);
    if (!settings) {
        std::cerr << "zelserver: " << settings.error() << "\n";
        return 1;
    }
    const char* home = std::getenv("ZELTOKEN_HOME");
    auto config = loadServerConfig(settings.value(), home != nullptr ? home : "");
    if (!config) {
        std::cerr << "zelserver: " << config.error() << "\n";
        return 1;
    }
    // The tokens' settings come from these settings alone: no folder or database is touched.
    if (command == "client-settings") {
        return clientSettingsCommand(settings.value(), config.value(),
                                     args.size() == 3 ? args[2] : "", std::cout, std::cerr);
    }
    // The audit query's arguments are checked before any database is opened.
    std::optional<AuditQuery> auditQuery;
    if (command == "audit") {
        // The leading "audit" is skipped. A query that does not parse exits with 2, like any other
        // bad usage. Further down, a filled `auditQuery` is what selects the audit command.
        auditQuery = parseAuditQuery({args.begin() + 1, args.end()}, config.value(),
                                     truncatedSeconds(SystemClock().now()), std::cerr);
        if (!auditQuery) {
            return 2;
        }
    }
    // Nobody but the service reads its data, whatever umask it was started with; only the files
    // it made are tightened, and no folder others may write is used.
    ::umask(077);
    std::vector<std::filesystem::path> folders = {config->dataDir};
    std::filesystem::path databaseFile;
    if (config->databaseUrl.rfind("sqlite:", 0) == 0) {
        const std::string path = config->databaseUrl.substr(7);
        databaseFile = path.rfind("//", 0) == 0 ? path.substr(2) : path;  // sqlite:///abs/path
        if (databaseFile.has_parent_path() && databaseFile.parent_path() != config->dataDir) {
            folders.push_back(databaseFile.parent_path());
        }
    }
    // Every folder is checked before any file's mode is changed and before the store is opened, so
    // a refused folder stops the start with the files untouched.
    for (const auto& folder : folders) {
        if (const Status checked = checkDataFolder(folder); !checked) {
            std::cerr << "zelserver: " << checked.error() << "\n";
            return 1;
        }
    }
    if (const Status tightened = tightenOwnFiles(
            ownFiles(config->dataDir, databaseFile, config->outboxPath, config->secretKeyFile));
        !tightened) {
        std::cerr << "zelserver: " << tightened.error() << "\n";
        return 1;
    }
    // The operator's commands need one connection; the server one per worker at most. Only the
    // server's statements are bounded in time: an operator's listing may take long.
    const bool serving = command == "serve";
    const std::size_t pool = serving ? config->databasePool : 1;
    // Read before the store is opened, because openStore is told whether a database was made
    // earlier. The fact is recorded below only once the open has succeeded, so a failed first
    // start does not count as a made database.
    const bool made = databaseWasMade(config->dataDir);
    auto store =
        openStore(config->databaseUrl, pool, made, serving ? config->databaseTimeoutMs : 0,
                  StoreTuning{.sqliteCacheMb = config->sqliteCacheMb,
                              .bindingCacheEntries = serving ? config->bindingCacheEntries : 0});
    if (!store) {
        std::cerr << "zelserver: " << store.error() << "\n";
        return 1;
    }
    // Every process queues the relying parties' events it writes (an operator's unbind too);
    // the serving ones deliver them.
    store.value()->queueEventsForRelyingParties(!config->eventsUrl.empty());
    if (!made) {
        if (const Status noted = rememberDatabaseMade(config->dataDir); !noted) {
            std::cerr << "zelserver: " << noted.error() << "\n";
            return 1;
        }
    }
    // Each operator's command returns from this chain, so what follows it runs for `serve` alone.
    // A command added to `valid` but not handled here would start the service.
    if (command == "account") {
        return accountCommand(*store.value(), config.value(), args);
    }
    if (command == "unlock") {
        return unlock(*store.value(), config.value(), args[1]);
    }
    if (command == "bindings") {
        return listBindings(*store.value());
    }
    if (auditQuery) {
        return auditCommand(*store.value(), *auditQuery, std::cout, std::cerr);
    }
    if (command == "unbind") {
        return unbindCommand(*store.value(), config.value(), args[1],
                             truncatedSeconds(SystemClock().now()), std::cout, std::cerr);
    }
    if (command == "clock-check" || command == "reset-steps") {
        SystemClock clock;
        return command == "clock-check"
                   ? clockCheck(*store.value(), settings.value(), config.value(), clock, std::cout,
                                std::cerr)
                   : resetSteps(*store.value(), settings.value(), config.value(), clock, args[1],
                                std::cout, std::cerr);
    }
    // Keys follow the phones' texts and the country code of these settings: rows from before
    // keys were kept, or from another country code, get theirs before a verification reads them.
    if (!preparePhoneText()) {
        std::cerr << "zelserver: the Unicode data for phone keys cannot be loaded\n";
        return 1;
    }
    const std::string countryCode = config->defaultCountryCode;
    // Uses the same canonicalPhone and country code as the lookups. If stored keys followed
    // another country code, a phone could have a binding and still not be found by its key.
    const auto rekeyed = store.value()->rekeyPhones(
        [&countryCode](const std::string& phone) { return canonicalPhone(phone, countryCode); });
    if (!rekeyed) {
        std::cerr << "zelserver: " << rekeyed.error() << "\n";
        return 1;
    }
    if (rekeyed.value() > 0) {
        logf("phone keys set on %zu bindings and accounts", rekeyed.value());
    }
    auto box = prepareSecrets(config->secretKeyFile, *store.value());
    if (!box) {
        std::cerr << "zelserver: " << box.error() << "\n";
        return 1;
    }
    // Without a file the key set stays empty and the service still starts. A file that is named
    // but does not load stops the start instead, so a mistake in it shows at once and not as
    // refused callers later.
    VerifyKeys keys;
    if (config->verifyKeysFile.empty()) {
        logLine("verify_keys_file is not set: POST /v2/Verify refuses every caller");
    } else {
        auto loaded = VerifyKeys::load(config->verifyKeysFile);
        if (!loaded) {
            std::cerr << "zelserver: " << loaded.error() << "\n";
            return 1;
        }
        keys = std::move(loaded.value());
    }
    return serve(config.value(), settings.value(), *store.value(), box.value(), std::move(keys));
}
