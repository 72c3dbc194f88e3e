#include "service/ActivationRequest.h"

#include <algorithm>

#include "core/TokenCode.h"
#include "core/TokenStore.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "service/MavTools.h"
#include "wire/ServiceSettings.h"

namespace zel {

std::string formatActivationUrl(const ActivationUrlParts& parts) {
    return parts.serviceOrigin + "/v2/Activation/" + parts.encryptedPhone + "," + parts.code +
           "/?device=ios&platform=ios&model=" + parts.model + "&version=" + parts.systemVersion;
}

std::string activationModelName(const std::string& model) {
    std::string name = model;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

std::int32_t activationCodeOffset(std::int32_t processOffset) {
    // Computed wide, then cut to the low 32 bits: INT32_MIN - 60 wraps to near INT32_MAX.
    const std::int64_t wide = static_cast<std::int64_t>(processOffset) - 60;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

std::optional<std::string> activationUrl(const std::string& phone,
                                         const std::string& verificationCode) {
    const std::string seed = makeTokenSeed(phone, verificationCode);
    const DeviceInfo device =
        platform().device != nullptr ? platform().device->info() : DeviceInfo{};
    const std::optional<std::string> encrypted = MavTools::ComputePhoneNumberAes(phone);
    if (!encrypted) {
        return std::nullopt;
    }
    const std::int32_t offset = activationCodeOffset(MavTools::getTimec());
    ActivationUrlParts parts;
    parts.serviceOrigin = serviceSettings().serviceOrigin();
    parts.encryptedPhone = *encrypted;
    parts.code = MavTools::ComputeTOTP(seed, static_cast<Word>(offset));
    parts.model = activationModelName(device.model);
    parts.systemVersion = device.systemVersion;
    return formatActivationUrl(parts);
}

bool sendActivationRequest(const std::string& phone, const std::string& verificationCode) {
    const std::optional<std::string> url = activationUrl(phone, verificationCode);
    if (!url) {
        // The text of an absent value is no phone number the service could read.
        logLine("no activation request: the phone number could not be encrypted");
        return false;
    }
    return MavTools::CallZelServer(*url);
}

Status storeBinding(const std::string& phone, const std::string& verificationCode) {
    return TokenStore::current().storeBinding(phone, verificationCode);
}

}  // namespace zel
