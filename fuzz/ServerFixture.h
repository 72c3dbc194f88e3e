#pragma once
// One reference service core for a whole fuzz run: a SQLite database in the scratch folder, a
// gateway that drops messages, and a fake clock that the harness moves a day per input so that
// the send limits of one input do not decide the next.
#include <memory>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "server/ServerConfig.h"
#include "server/ServerCore.h"
#include "server/sms/SmsGateway.h"
#include "server/store/Store.h"
#include "tests/support/FakeClock.h"

namespace zel::fuzz {

class DroppingGateway final : public server::SmsGateway {
public:
    const char* name() const override { return "dropping"; }
    Status send(const server::SmsMessage&) override { return Status::success(); }
};

struct ServerFixture {
    static constexpr const char* kBoundPhone = "13800138000";
    static constexpr const char* kUser = "alice";
    // The login servers' key the verification inputs are sent with.
    static constexpr const char* kVerifyKey = "fuzz-verify-key-0123456789";

    Settings settings;
    server::ServerConfig config;
    FakeClock clock{1700000000.0};
    DroppingGateway gateway;
    std::unique_ptr<server::Store> store;
    std::unique_ptr<server::ServerCore> core;

    ServerFixture() {
        auto opened = server::openSqliteStore((scratchFolder() / "server.db").string(), 2);
        ZEL_FUZZ_CHECK(opened);
        store = std::move(opened).value();
        // One bound phone, so that a well-formed verification reaches the code check.
        const Status bound = store->updatePhone(kBoundPhone, "", 0, [](server::PhoneTxn& txn) {
            server::Binding binding;
            binding.phone = kBoundPhone;
            binding.secret = "135790";
            txn.bind = binding;
            return true;
        });
        ZEL_FUZZ_CHECK(bound);
        // And a user of it, so that a verification by user name reaches the code check too.
        ZEL_FUZZ_CHECK(store->putAccounts({{kUser, kBoundPhone, kBoundPhone}}, {}));
        core = std::make_unique<server::ServerCore>(config, settings, *store, gateway, clock);
        core->acceptVerifyKeys(server::VerifyKeys({kVerifyKey}));
    }

    static ServerFixture& instance() {
        static ServerFixture fixture;
        return fixture;
    }

    void nextInput() { clock.advance(86400.0); }
};

}  // namespace zel::fuzz
