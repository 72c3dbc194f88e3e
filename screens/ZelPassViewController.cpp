#include "screens/ZelPassViewController.h"

#include "core/ClockCheck.h"
#include "core/ProcessValues.h"
#include "core/TokenCode.h"
#include "core/TokenStore.h"
#include "platform/Locale.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "screens/Forms.h"
#include "service/MavTools.h"
#include "service/UseCases.h"
#include "ui/Application.h"
#include "ui/Worker.h"
#include "wire/UpdateCheck.h"

namespace zel {

ZelPassViewController::ZelPassViewController() : binding_([this] { changeProgress(); }) {}

std::unique_ptr<ui::Form> ZelPassViewController::loadForm() {
    return installedForms().build(*this);
}

void ZelPassViewController::connect(const Outlets& outlets) {
    lblPass = &outlets.lblPass;
    lblTime = &outlets.lblTime;
    imgInfoBack = &outlets.imgInfoBack;
    lblUserId = &outlets.lblUserId;
    lblNextPass = &outlets.lblNextPass;
    lblClockNotice = &outlets.lblClockNotice;
    lblBindNotice = &outlets.lblBindNotice;
    imgInfoBack->setImageName(kInfoBackImage);
    imgInfoBack->setHidden(true);
    lblUserId->setHidden(true);
    lblNextPass->setHidden(true);
    lblClockNotice->setHidden(true);
    lblBindNotice->setHidden(true);
    outlets.RefrestOtp.setTitle(kRefrestOtpTitle);
    outlets.btnDisInfo.setTitle(kDisInfoTitle);
    outlets.btnDisHelp.setTitle(kDisHelpTitle);
    outlets.RefrestOtp.setAction([this](ui::Control& sender) { RefrestOtp(&sender); });
    outlets.btnDisInfo.setAction([this](ui::Control& sender) { btnDisInfo(&sender); });
    outlets.btnDisHelp.setAction([this](ui::Control& sender) { btnDisHelp(&sender); });
}

ZelPassViewController::~ZelPassViewController() {
    if (timer_ != nullptr) {
        timer_->invalidate();
    }
}

void ZelPassViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    // The code is on screen as soon as the binding is read (at once on a face without a
    // window); until then the screen shows no code.
    binding_.refresh();
    changeProgress();
    process::setInfoHidden(true);
    MavTools::IsExistenceNetwork();
    showClockNotice();
    clockCheckDue_ = true;
    timer_ = ui::Application::shared().mainRunLoop().scheduledTimer(
        1.0, true, [this](ui::Timer& /*timer*/) {
            changeProgress();
            // A read that failed (a locked keyring) is tried again on every tick.
            const bool readFailed =
                binding_.binding() && !binding_.binding()->verificationCode.has_value();
            if (++ticksSinceFileLook_ >= kTicksPerFileLook || readFailed) {
                ticksSinceFileLook_ = 0;
                binding_.checkForChange();
            }
            if (clockCheckDue_ && MavTools::NetState()) {
                // Once per load, when the service is first reachable: a plain time request
                // that measures the clock and writes no offset.
                clockCheckDue_ = false;
                ui::runRequest<bool>(
                    nullptr, delegateToken(),
                    [] { return MavTools::checkServerTime().has_value(); },
                    [this](bool measured) {
                        if (measured) {
                            showClockNotice();
                        }
                    },
                    ui::Hold::Nothing);
            }
        });
}

std::string ZelPassViewController::clockNoticeText(std::int64_t seconds) {
    std::string text = i18n::tr(kClockNotice);
    const std::string count = std::to_string(seconds < 0 ? -static_cast<std::uint64_t>(seconds)
                                                         : static_cast<std::uint64_t>(seconds));
    if (const std::size_t at = text.find("%1"); at != std::string::npos) {
        text.replace(at, 2, count);
    }
    return text;
}

void ZelPassViewController::showClockNotice() {
    if (lblClockNotice == nullptr || platform().preferences == nullptr) {
        return;
    }
    const std::optional<ClockCheck> check = readClockCheck(*platform().preferences);
    const bool due = clockNoticeDue(check);
    if (due) {
        lblClockNotice->setText(clockNoticeText(check->difference));
    }
    lblClockNotice->setHidden(!due);
}

void ZelPassViewController::viewDidAppear(bool animated) {
    ui::ViewController::viewDidAppear(animated);
    // Back from another tab: the replace phone screen may have bound another number.
    if (binding_.binding()) {
        binding_.refresh();
    }
    updateCheckGuard().run([this] {
        ui::runRequest<std::optional<StoreListing>>(
            nullptr, delegateToken(), [] { return usecases::checkForUpdate(); },
            [this](std::optional<StoreListing> listing) {
                if (listing) {
                    Result<std::string> link = updatePageLink(*listing, *platform().settings);
                    updateLink_ = link ? link.value() : std::string();
                    updateLinkRefusal_ = link ? std::string() : link.error();
                    ui::AlertView(kUpdateTitle, kUpdateMessage, this, kUpdateCancel,
                                  {kUpdateConfirm})
                        .show();
                }
            },
            ui::Hold::Nothing);
    });
}

void ZelPassViewController::alertViewClickedButtonAtIndex(const ui::AlertView& /*alert*/,
                                                          std::int64_t index) {
    // Index 0 is "OK" of the calibration alerts and "取消" of the update prompt.
    if (index == 0) {
        return;
    }
    // The listing's own page when the store named one on its host, else the store page; the
    // face tells the user when nothing opens it. A link elsewhere opens nothing.
    if (!updateLinkRefusal_.empty()) {
        logLine("update: " + updateLinkRefusal_);
        return;
    }
    (void)ui::Application::shared().openURL(
        updateLink_.empty() ? storePageLink(*platform().settings) : updateLink_);
}

void ZelPassViewController::RefrestOtp(ui::Control* sender, OutcomeHandler<CalibrateOutcome> done) {
    auto finish = [this, done](CalibrateOutcome outcome) {
        const AlertText text = alertFor(outcome);
        if (outcome == CalibrateOutcome::Calibrated) {
            // The new persisted offset is read back before the alert, so that the code behind
            // it is the calibrated one.
            binding_.refresh([this, done, text] {
                changeProgress();
                showClockNotice();
                ui::AlertView(text.title, text.message, this, kOk).show();
                if (done) {
                    done(CalibrateOutcome::Calibrated);
                }
            });
            return;
        }
        // No network, or no usable time answer: the offsets are as they were. A time answer
        // that could not be used may still have measured the clock.
        showClockNotice();
        ui::AlertView(text.title, text.message, this, kOk).show();
        if (done) {
            done(outcome);
        }
    };
    if (!usecases::networkAllows(usecases::NetworkGate::StateFlag)) {
        finish(CalibrateOutcome::NoNetwork);
        return;
    }
    ui::runRequest<CalibrateOutcome>(
        sender, delegateToken(), [] { return usecases::calibrate(); }, finish);
}

void ZelPassViewController::btnDisInfo(ui::Control* /*sender*/) {
    const bool hidden = !process::infoHidden();
    process::setInfoHidden(hidden);
    if (imgInfoBack != nullptr) {
        imgInfoBack->setHidden(hidden);
    }
    if (lblUserId != nullptr) {
        lblUserId->setText(TokenStore::current().boundPhone());
        lblUserId->setHidden(hidden);
    }
}

void ZelPassViewController::btnDisHelp(ui::Control* /*sender*/) {
    if (ui::TabBarController* tabs = tabBarController()) {
        tabs->setSelectedIndex(2);
    }
}

void ZelPassViewController::changeProgress() {
    // The countdown follows the corrected time, as the code does, so that it shows 60 exactly
    // on the tick at which the code changes.
    const std::optional<Binding>& binding = binding_.binding();
    const Word offset = binding ? binding->offset : 0;
    if (lblTime != nullptr) {
        lblTime->setText(std::to_string(secondsLeft(platform().clock->now(), offset)) + "\"");
    }
    initPass();
}

void ZelPassViewController::initPass() {
    const std::optional<Binding>& binding = binding_.binding();
    // A credential store that cannot be read (a locked keyring) is no empty verification code:
    // its code would look valid and be wrong, so the screen shows no code until a read works.
    // Nor is a code missing from its store: that binding is broken until the phone is bound
    // again, and the notice says so.
    const bool lost = binding && binding->secretLost;
    if (lblBindNotice != nullptr) {
        if (lost) {
            lblBindNotice->setText(i18n::tr(kLostSecretNotice));
        }
        lblBindNotice->setHidden(!lost);
    }
    if (!binding || !binding->verificationCode) {
        shownVersion_ = 0;
        if (lblPass != nullptr) {
            lblPass->setText(updatePass(kNoCode));
        }
        if (lblNextPass != nullptr) {
            lblNextPass->setHidden(true);
        }
        return;
    }
    // The code changes once a step: it is computed again only for a new step or binding.
    const std::int64_t epoch = platform().settings->tokenEpoch;
    const double now = platform().clock->now();
    const Word step = stepCount<Word>(now, binding->offset, epoch);
    if (shownVersion_ != binding_.version() || shownStep_ != step) {
        shownVersion_ = binding_.version();
        shownStep_ = step;
        // One computation gives this step's code and the next one's.
        const TokenCodes codes = tokenCodesAt(
            makeTokenSeed(binding->phone, *binding->verificationCode), binding->offset, now, epoch);
        shownCode_ = updatePass(codes.code);
        shownNext_ = i18n::tr(kNextLabel) + " " + updatePass(codes.next);
    }
    if (lblPass != nullptr) {
        lblPass->setText(shownCode_);
    }
    if (lblNextPass != nullptr) {
        const bool next = showsNextCode(secondsLeft(now, binding->offset));
        if (next) {
            lblNextPass->setText(shownNext_);
        }
        lblNextPass->setHidden(!next);
    }
}

std::string ZelPassViewController::updatePass(const std::string& code) {
    return spacedCode(code);
}

int ZelPassViewController::secondsLeft(double now, Word offset) {
    // The second of the minute taken from seconds since 1970 alone: time zones differ from UTC
    // by whole minutes (a few historical local mean times aside), so no zone moves it.
    return secondsLeftInStep(now, offset, 0);
}

std::string ZelPassViewController::storePageLink(const Settings& settings) {
    return "itms-apps://" + settings.storeHost +
           "/WebObjects/MZStore.woa/wa/viewSoftware?id=" + settings.storeId;
}

ui::RunOnce& ZelPassViewController::updateCheckGuard() {
    static ui::RunOnce guard;
    return guard;
}

}  // namespace zel
