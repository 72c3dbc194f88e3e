// makeSecretServiceStore: the store of the module zel_secret_service (libsecret, GIO), loaded
// on the store's first call, so that a process that never asks the keyring never loads them.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/CredentialStore.h"
#include "platform/Log.h"
#include "platform/Module.h"
#include "platform/ModuleEntries.h"

namespace zel {

namespace {

void logFromModule(const char* text, std::size_t size) {
    logLine(std::string_view(text, size));
}

class ModuleSecretServiceStore final : public CredentialStore {
public:
    explicit ModuleSecretServiceStore(int timeoutMs) : timeoutMs_(timeoutMs) {}

    Result<std::optional<std::string>> find(const std::string& name) override {
        if (CredentialStore* store = loaded()) {
            return store->find(name);
        }
        return Result<std::optional<std::string>>::failure(Errc::NoModule, loadError_);
    }

    Status store(const std::string& name, const std::string& value) override {
        if (CredentialStore* store = loaded()) {
            return store->store(name, value);
        }
        return Status::failure(Errc::NoModule, loadError_);
    }

private:
    // The module's store; nullptr (with the reason logged once) when the module is missing.
    CredentialStore* loaded() {
        std::call_once(once_, [this] {
            Result<void*> entry = moduleEntry(kSecretServiceModule, kSecretServiceEntry);
            if (entry) {
                store_.reset(reinterpret_cast<ZelSecretServiceStoreNew>(entry.value())(
                    timeoutMs_, &logFromModule));
            }
            if (!store_) {
                loadError_ =
                    entry ? std::string("the module ") + kSecretServiceModule + " made no store"
                          : entry.error();
                logLine(loadError_);
            }
        });
        return store_.get();
    }

    int timeoutMs_;
    std::once_flag once_;
    std::unique_ptr<CredentialStore> store_;
    std::string loadError_;
};

}  // namespace

std::unique_ptr<CredentialStore> makeSecretServiceStore(int timeoutMs) {
    return std::make_unique<ModuleSecretServiceStore>(timeoutMs);
}

}  // namespace zel
