#include "platform/Platform.h"

namespace zel {

Platform& platform() {
    static Platform current;
    return current;
}

Result<std::unique_ptr<RealPlatform>> RealPlatform::create(const std::filesystem::path& home) {
    using R = Result<std::unique_ptr<RealPlatform>>;
    // A home others can write could hold a binding, a settings file or a ledger of theirs.
    if (Status own = checkNotWritableByOthers(home, "the token home"); !own) {
        return R::failure(own.code(), own.error());
    }
    Result<Settings> settings = Settings::loadForProcess();
    if (!settings) {
        return R::failure(settings.code(), "settings: " + settings.error());
    }
    std::unique_ptr<RealPlatform> real(new RealPlatform());
    real->settings_ = std::move(settings).value();
    real->preferences_ = std::make_unique<JsonFilePreferences>(home / "preferences.json");
    // The Secret Service store connects on its first use, not here.
    real->credentials_ = makeCredentialStore(real->settings_, home, *real->preferences_);
    // libcurl is loaded on the first request: `zeltoken code` sends none.
    real->http_ = makeCurlHttpClient();
    real->reachability_ = makeNetlinkReachabilityBackend();
    real->signingLedger_ = std::make_unique<FileSigningLedger>(home / "last-signed");
    return R(std::move(real));
}

RealPlatform::~RealPlatform() {
    // Leave no dangling pointers behind in the process's platform.
    Platform& p = platform();
    if (p.preferences == preferences_.get()) {
        p = Platform{};
    }
}

void RealPlatform::install() {
    Platform& p = platform();
    p.clock = &clock_;
    p.settings = &settings_;
    p.preferences = preferences_.get();
    p.credentials = credentials_.get();
    p.http = http_.get();
    p.device = &device_;
    p.reachability = reachability_.get();
    p.signingLedger = signingLedger_.get();
}

}  // namespace zel
