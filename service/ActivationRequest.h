#pragma once
// The activation request: the signed PUT with which a phone number and a verification code
// become a bound token on the service, built here beside the code request (MavTools.cpp).
// Binding and moving the token to another phone send the same request (usecases::bindPhone).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Result.h"

namespace zel {

// The parts of the activation URL text, each put in unchanged.
struct ActivationUrlParts {
    std::string serviceOrigin;   // "http://host[:port]" or "https://host[:port]"
    std::string encryptedPhone;  // ComputePhoneNumberAes of the phone text
    std::string code;            // the six digits of the previous 60-second step
    std::string model;           // the device model, blanks already replaced
    std::string systemVersion;
};

// origin + "/v2/Activation/<phone>,<code>/?device=ios&platform=ios&model=<model>&
// version=<version>", by plain substitution: nothing is escaped.
std::string formatActivationUrl(const ActivationUrlParts& parts);

// The model name with every blank " " as "_"; nothing else changes.
std::string activationModelName(const std::string& model);

// The offset of the activation code: the process-wide clock offset minus 60, wrapping around
// in signed 32-bit arithmetic as the platform's addition does.
std::int32_t activationCodeOffset(std::int32_t processOffset);

// The activation URL text for the texts as typed, from the platform's device, the settings and
// the process-wide clock offset; std::nullopt when the phone number cipher gives no result.
std::optional<std::string> activationUrl(const std::string& phone,
                                         const std::string& verificationCode);

// Forms the activation URL text and sends it with CallZelServer. False when the service
// refused or did not answer, when the URL text could not be sent, and when the phone number
// cipher failed (then nothing is sent).
bool sendActivationRequest(const std::string& phone, const std::string& verificationCode);

// What an accepted activation stores, whole or not at all (TokenStore::storeBinding); the
// failure says what could not be saved.
Status storeBinding(const std::string& phone, const std::string& verificationCode);

}  // namespace zel
