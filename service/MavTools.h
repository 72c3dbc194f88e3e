#pragma once
// The service operations of the token. All run on the caller's (main) thread and block until
// the answer or the time-out; none retries.
#include <cstdint>
#include <optional>
#include <string>

#include "core/ClockCheck.h"
#include "core/TokenCode.h"
#include "wire/UpdateCheck.h"

namespace zel::MavTools {

// The current six-digit code of `seed` with the clock offset `offset` (seconds), read from the
// platform's clock and token epoch.
std::string ComputeTOTP(const std::string& seed, Word offset);

// Signed PUT of `url` with the persisted clock offset; true for a status from 200 to 299.
bool CallZelServer(const std::string& url);

// The encrypted phone number: Base64 (with line breaks) of the phone cipher, "+" as "$" and "/"
// as "-"; std::nullopt when the cipher fails.
std::optional<std::string> ComputePhoneNumberAes(const std::string& phone);

// Signed PUT to "/v2/Activation/<encrypted phone>" with the process-wide clock offset; true only
// for status 202. No request when the phone cipher gives no result.
bool sendPhoneCode(const std::string& phone);

// GET "/UtcNow/" and write both clock offsets (the persisted one and the process-wide one).
// False, with both offsets unchanged, when no answer came, the body is not the pattern, the
// difference leaves the signed 32-bit range, or the persisted offset could not be written. The
// difference the clock had before is kept as a clock check, corrected when this succeeded.
bool calibrateClock();
// The name the screens know it by: calibrateClock().
bool getServerTime();

// GET "/UtcNow/" (no signing, no offset written) and compare the service's time with the
// corrected time of the persisted clock offset. The measurement is kept in the preferences
// (readClockCheck) and returned; std::nullopt when no usable answer came.
std::optional<ClockCheck> checkServerTime();

// The process-wide clock offset.
std::int32_t getTimec();

// Asks the store's lookup for the listed version: the listing (with its page link) when it names
// a version text other than the local one; std::nullopt for the same one and on every failure.
std::optional<StoreListing> lookupUpdate();

// Starts one more reachability monitor of the service host, whose reports set the network
// state flag; returns at once.
void startReachabilityMonitor();
// The name the screens know it by: startReachabilityMonitor().
void IsExistenceNetwork();

// The network state flag.
bool NetState();

// The service's origin ("http://host[:port]", or "https://..." when service_host says so) +
// path: the URL text that is sent and signed.
std::string serviceUrl(const std::string& path);

}  // namespace zel::MavTools
