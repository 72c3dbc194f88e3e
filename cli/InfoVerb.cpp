#include <ostream>

#include "cli/Verbs.h"
#include "core/ClockCheck.h"
#include "core/TokenStore.h"
#include "platform/Locale.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "wire/ServerTime.h"

namespace zel::cli {

namespace {

// "时钟：与服务相差 +180 秒，测于 2026-12-18 16:50:00 UTC；校准即可修正".
std::string clockLine(const std::optional<ClockCheck>& check) {
    if (!check) {
        return i18n::tr("时钟：尚未与服务对比");
    }
    std::string line = i18n::format(
        "时钟：与服务相差 %1 秒，测于 %2 UTC",
        {std::string(check->difference > 0 ? "+" : "") + std::to_string(check->difference),
         formatUtcTimestamp(check->measuredAt)});
    if (check->calibrated) {
        line += i18n::tr("；已由那次校准修正");
    } else if (clockNoticeDue(check)) {
        line += i18n::tr("；校准即可修正");
    }
    return line;
}

}  // namespace

int infoVerb(const std::vector<std::string>& /*args*/, std::istream& /*in*/, std::ostream& out,
             std::ostream& /*err*/) {
    const TokenStore store = TokenStore::current();
    const Word offset = store.clockOffset();
    // The info button's overlay: the bound phone number; an unbound token has no such button.
    const std::string phone = store.boundPhone();
    // The phone comes from preferences.json, which anything may have written.
    out << i18n::format("手机号码：%1",
                        {phone.empty() ? i18n::tr("（未绑定）") : printableText(phone)})
        << '\n';
    if (!phone.empty()) {
        TokenStore reader = TokenStore::current();
        if (Result<std::string> code = reader.readVerificationCode();
            !code && code.code() == Errc::LostSecret) {
            out << i18n::format("验证码状态：%1", {code.error()}) << '\n';
        }
    }
    out << i18n::format("时钟偏移：%1", {std::to_string(offset)}) << '\n';
    out << clockLine(readClockCheck(*platform().preferences)) << '\n';
    return kExitOk;
}

}  // namespace zel::cli
