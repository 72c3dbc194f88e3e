#include "screens/BindingCache.h"

#include <sys/stat.h>

#include "core/TokenStore.h"
#include "ui/Worker.h"

namespace zel {

namespace {

std::vector<std::filesystem::path>& processFiles() {
    static std::vector<std::filesystem::path> files;
    return files;
}

}  // namespace

BindingCache::BindingCache(std::function<void()> changed) : changed_(std::move(changed)) {}

void BindingCache::watchFiles(std::vector<std::filesystem::path> files) {
    processFiles() = std::move(files);
}

const std::vector<std::filesystem::path>& BindingCache::watchedFiles() {
    return processFiles();
}

Binding BindingCache::read() {
    TokenStore store = TokenStore::current();
    Binding binding;
    binding.phone = store.boundPhone();
    Result<std::string> code = store.readVerificationCode();
    if (code) {
        binding.verificationCode = code.value();
    } else {
        binding.secretLost = code.code() == Errc::LostSecret;
    }
    binding.offset = store.clockOffset();
    return binding;
}

void BindingCache::refresh(std::function<void()> then) {
    ui::runRequest<Snapshot>(
        nullptr, alive_,
        [files = watchedFiles()] {
            // Braces evaluate left to right, so the status is taken first: a write during the read
            // then shows as a difference on the next look instead of being missed.
            return Snapshot{statusOf(files), read()};
        },
        [this, then = std::move(then)](const Snapshot& snapshot) {
            install(snapshot);
            if (then) {
                then();
            }
        },
        ui::Hold::Nothing);
}

void BindingCache::install(const Snapshot& snapshot) {
    // Stored even when the binding is equal, or every later look would find the same difference
    // and refresh again.
    lastStatus_ = snapshot.status;
    if (binding_ == snapshot.binding) {
        return;
    }
    binding_ = snapshot.binding;
    ++version_;
    if (changed_) {
        changed_();
    }
}

std::string BindingCache::statusOf(const std::vector<std::filesystem::path>& files) {
    std::string status;
    for (const auto& file : files) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            // A missing file has its own mark, so its creation or removal counts as a change.
            status += "-;";
            continue;
        }
        status += std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
                  std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) +
                  ';';
    }
    return status;
}

void BindingCache::checkForChange() {
    if (looking_) {
        return;
    }
    const bool failed = binding_ && !binding_->verificationCode;
    const auto& files = watchedFiles();
    if (files.empty()) {
        if (failed) {
            refresh();
        }
        return;
    }
    looking_ = true;
    ui::runRequest<std::string>(
        nullptr, alive_, [files] { return statusOf(files); },
        [this, failed](const std::string& status) {
            looking_ = false;
            const bool changed = lastStatus_ && *lastStatus_ != status;
            if (changed || failed || settle_) {
                // Status A turning into B refreshes and sets settle_; the next look, still B,
                // refreshes once more and clears it; a third does nothing.
                settle_ = changed;
                refresh();
            }
        },
        ui::Hold::Nothing);
}

}  // namespace zel
