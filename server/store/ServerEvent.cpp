/*
 * Maps event kinds to the names kept in the audit trail and back, both ways through one table.
 */
#include "server/store/ServerEvent.h"

#include <array>
#include <utility>

namespace zel::server {

namespace {

// Stored rows hold these names: after a rename, reading an older row throws in eventOf. The count
// must equal the pairs, as a spare slot would hold a null name that eventKindOf cannot compare.
constexpr std::array<std::pair<EventKind, const char*>, 12> kNames = {{
    {EventKind::CodeSent, "code-sent"},
    {EventKind::Bound, "bound"},
    {EventKind::Rebound, "rebound"},
    {EventKind::ActivationRefused, "activation-refused"},
    {EventKind::VerifyOk, "verify-ok"},
    {EventKind::VerifyFailed, "verify-failed"},
    {EventKind::Locked, "locked"},
    {EventKind::Unlocked, "unlocked"},
    {EventKind::Unbound, "unbound"},
    {EventKind::AccountAdded, "account-added"},
    {EventKind::AccountRemoved, "account-removed"},
    {EventKind::StepsReset, "steps-reset"},
}};

}  // namespace

const char* toString(EventKind kind) {
    for (const auto& [k, name] : kNames) {
        if (k == kind) {
            return name;
        }
    }
    // Reached by a kind with no pair above; eventKindOf does not map this text back.
    return "unknown";
}

std::optional<EventKind> eventKindOf(std::string_view name) {
    for (const auto& [k, text] : kNames) {
        if (name == text) {
            return k;
        }
    }
    return std::nullopt;
}

}  // namespace zel::server
