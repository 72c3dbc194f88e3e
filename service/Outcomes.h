#pragma once
// What each of the token's actions came to (service/UseCases.h). A face uses the outcome (the
// command line picks its exit status from it, a test checks it); the alert that tells it is
// derived from it here, in one place, never the other way round.
#include <string_view>

namespace zel {

// BtnSendCode / btnSendCode.
enum class SendCodeOutcome {
    Sent,       // the service accepted the request: "发送成功"
    NoNetwork,  // the network state flag was clear, nothing was sent (bind phone screen only)
    Refused,    // the service refused or did not answer: "发送失败"
};

// BtnBindPhone / btnBindPhone.
enum class BindOutcome {
    Bound,      // activated; the binding is stored and the main view (or tab 0) is shown
    NoNetwork,  // the network state flag was clear, nothing was sent (bind phone screen only)
    Refused,    // the service refused, did not answer, or no request could be formed
    NotSaved,   // the service took the activation, this machine could not keep the binding
};

// RefrestOtp, and the bind phone screen's calibration.
enum class CalibrateOutcome {
    Calibrated,  // both offsets hold the service's time: "校准成功"
    NoNetwork,   // the network state flag was clear, nothing was asked
    Failed,      // no usable time answer; the offsets are as they were
};

// Each value's name ("Sent", "NoNetwork", ...), for logs and test output.
std::string_view outcomeName(SendCodeOutcome outcome);
std::string_view outcomeName(BindOutcome outcome);
std::string_view outcomeName(CalibrateOutcome outcome);

// The alert that tells an outcome, in the texts' own language (a face shows them through
// i18n::tr): the title, and the message when it is not empty. No alert when the title is null.
struct AlertText {
    const char* title;
    const char* message;
};
AlertText alertFor(SendCodeOutcome outcome);
AlertText alertFor(BindOutcome outcome);  // none for Bound: the face switches screens instead
AlertText alertFor(CalibrateOutcome outcome);

// The alerts' texts.
namespace alertText {
inline constexpr const char* kSent = "发送成功";
inline constexpr const char* kSendFailed = "发送失败";
inline constexpr const char* kVerifyFailed = "验证失败";
inline constexpr const char* kCheckNetwork = "请检查您的网络连接！";
inline constexpr const char* kCheckCode = "请检查您的验证码！";
// An accepted activation whose binding could not be saved (the reason is logged).
inline constexpr const char* kBindingNotSaved = "验证码未能保存！";
inline constexpr const char* kCalibrated = "校准成功";
inline constexpr const char* kCalibrationFailed = "校准失败";
inline constexpr const char* kCalibrationFailedMessage = "网络异常请稍后再试";
// The update prompt: another version is listed.
inline constexpr const char* kUpdate = "检测到更新";
inline constexpr const char* kUpdateMessage = "点击更新跳转到Appstore";
inline constexpr const char* kOk = "OK";
}  // namespace alertText

}  // namespace zel
