#pragma once
// The password screen: the current code with a blank after each digit and the seconds left in
// the minute, refreshed every second by a repeating timer; calibrate, show or hide the bound
// phone number, go to the help tab; the update prompt once per process.
#include <cstdint>
#include <memory>
#include <string>

#include "core/TokenCode.h"
#include "screens/BindingCache.h"
#include "screens/Outcomes.h"
#include "ui/AlertView.h"
#include "ui/RunLoop.h"
#include "ui/RunOnce.h"
#include "ui/View.h"
#include "ui/ViewController.h"
#include "wire/Word.h"

namespace zel {

struct Settings;

class ZelPassViewController : public ui::ViewController, public ui::AlertViewDelegate {
public:
    ZelPassViewController();
    ~ZelPassViewController() override;  // invalidates the timer

    // The views of the screen's form, bound by connect(): every outlet and the control of every
    // action.
    struct Outlets {
        ui::Label& lblPass;
        ui::Label& lblTime;
        ui::ImageView& imgInfoBack;
        ui::Label& lblUserId;
        ui::Label& lblNextPass;
        ui::Label& lblClockNotice;
        ui::Label& lblBindNotice;
        ui::Button& RefrestOtp;
        ui::Button& btnDisInfo;
        ui::Button& btnDisHelp;
    };
    // Points the outlets at the form's views, gives the buttons their titles and actions, and
    // hides the phone number overlay, the next code and the clock notice. The face's form calls
    // it once, when the view loads.
    void connect(const Outlets& outlets);

    // Outlets (weak; null until the view loads).
    ui::Label* lblPass = nullptr;          // the code, as updatePass makes it
    ui::Label* lblTime = nullptr;          // the seconds left, "%d" and a double quotation mark
    ui::ImageView* imgInfoBack = nullptr;  // background of the phone number overlay
    ui::Label* lblUserId = nullptr;        // the bound phone number, in the overlay
    // In the last kNextCodeSeconds of a step: "下一个" and the next step's code as lblPass shows
    // codes. Hidden otherwise.
    ui::Label* lblNextPass = nullptr;
    // While the clock was last measured kClockNoticeSeconds or more off the service's time and
    // no calibration has corrected it since: the difference and that 校准 fixes it.
    ui::Label* lblClockNotice = nullptr;
    // While the bound phone's verification code is missing from its store (the code shows
    // dashes): that the phone must be bound again on the replace phone tab. Hidden otherwise.
    ui::Label* lblBindNotice = nullptr;

    // Platform events.
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void alertViewClickedButtonAtIndex(const ui::AlertView& alert, std::int64_t index) override;

    // Actions. RefrestOtp asks the service's time through the face's worker (`sender`
    // disabled meanwhile) and tells `done` the outcome once its alert is shown.
    void RefrestOtp(ui::Control* sender, OutcomeHandler<CalibrateOutcome> done = {});
    void btnDisInfo(ui::Control* sender);
    void btnDisHelp(ui::Control* sender);

    // The timer's action (also run after loading, after each calibration and whenever the
    // binding is read anew). Reads no store: the binding comes from the screen's cache.
    void changeProgress();
    // Shows the current code of the cached binding with its persisted clock offset.
    void initPass();
    // The code with one blank after each of its first six characters (twelve characters).
    static std::string updatePass(const std::string& code);

    // 60 minus the second of the minute of the corrected time trunc(now) + offset: 60 exactly
    // when the code changes, 1 in the last second of its step.
    static int secondsLeft(double now, Word offset);
    // "itms-apps://" + store host + "/WebObjects/MZStore.woa/wa/viewSoftware?id=" + store id.
    static std::string storePageLink(const Settings& settings);
    // The process-wide guard of the update check, shared by every instance.
    static ui::RunOnce& updateCheckGuard();

    // Control titles, for every face.
    static constexpr const char* kRefrestOtpTitle = "校准";
    static constexpr const char* kDisInfoTitle = "信息";
    static constexpr const char* kDisHelpTitle = "帮助";
    // The overlay's image.
    static constexpr const char* kInfoBackImage = "info_back";

    // Alert texts: those of the outcomes and the update prompt (service/Outcomes.h), and the
    // update prompt's buttons.
    static constexpr const char* kCalibratedTitle = alertText::kCalibrated;
    static constexpr const char* kCalibrationFailedTitle = alertText::kCalibrationFailed;
    static constexpr const char* kCalibrationFailedMessage = alertText::kCalibrationFailedMessage;
    static constexpr const char* kUpdateTitle = alertText::kUpdate;
    static constexpr const char* kUpdateMessage = alertText::kUpdateMessage;
    static constexpr const char* kUpdateCancel = "取消";
    static constexpr const char* kUpdateConfirm = "更新";
    static constexpr const char* kOk = alertText::kOk;
    // Shown in place of the code while the verification code cannot be read.
    static constexpr const char* kNoCode = kNoCodeShown;
    static constexpr const char* kNextLabel = kNextCodeLabel;
    static constexpr const char* kLostSecretNotice =
        "本机已找不到绑定手机的验证码，请在“更换手机”中重新绑定";
    // "%1" is the difference in whole seconds.
    static constexpr const char* kClockNotice = "本机时钟与服务相差 %1 秒，点击“校准”即可修正";

    // The clock notice's text for a difference of `seconds` (either sign), in the process's
    // language.
    static std::string clockNoticeText(std::int64_t seconds);
    // Reads the kept clock check and shows or hides the notice (after loading, a check, a
    // calibration).
    void showClockNotice();
    // The link 更新 opens: the store's page link of the listing found, else the store page;
    // empty, with the reason logged on 更新, when the listing's link goes elsewhere.
    const std::string& updateLink() const { return updateLink_; }

    // The binding the code and the countdown come from.
    const BindingCache& bindingCache() const { return binding_; }

protected:
    std::unique_ptr<ui::Form> loadForm() override;

private:
    std::shared_ptr<ui::Timer> timer_;  // strong; never stopped while the screen lives
    BindingCache binding_;
    std::uint64_t shownVersion_ = 0;  // of the binding behind shownCode_; 0: none
    Word shownStep_ = 0;
    std::string shownCode_;
    std::string shownNext_;
    std::string updateLink_;
    std::string updateLinkRefusal_;  // why 更新 opens nothing; empty when it opens a link
    bool clockCheckDue_ = false;     // once per load, after the first reachable report
    // Ticks since the last look at the stores' files (BindingCache::checkForChange), taken every
    // kTicksPerFileLook ticks (every tick while the last read failed): each look wakes the
    // worker's thread, and another process's bind shows within a few seconds all the same.
    int ticksSinceFileLook_ = 0;
    static constexpr int kTicksPerFileLook = 5;
};

}  // namespace zel
