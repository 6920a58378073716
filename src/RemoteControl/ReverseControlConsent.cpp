/*
 * Keeps the user's answer on reverse control in the settings and applies it to each batch of
 * records. admit() reads the answer anew, lets decide() pick the verdict from it and the two
 * per-gate marks, and then shows the question or the tip.
 */
#include "RemoteControl/ReverseControlConsent.h"

#include "Global/settings.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Settings.h"
#include "Platform/ThreadCheck.h"

namespace kelvra {

std::optional<bool> ReverseControlConsent::stored() {
    const QString v = Settings::standard().stringForKey(defaults_key::ReverseControlAllowed);
    if (v == QLatin1String("true")) return true;
    if (v == QLatin1String("false")) return false;
    return std::nullopt;
}

void ReverseControlConsent::store(bool allowed) {
    KELVRA_ASSERT_MAIN_THREAD();
    KLOG_INFO("reverse control {}", allowed ? "allowed" : "not allowed");
    Settings::standard().setString(allowed ? QStringLiteral("true") : QStringLiteral("false"),
                                   defaults_key::ReverseControlAllowed);
    // Posted after the setting is written, so an observer that calls stored() reads the new
    // answer.
    NotificationCenter::defaultCenter().post(kReverseControlSetChange);
}

ReverseControlConsent::Verdict ReverseControlConsent::decide(std::optional<bool> stored,
                                                             bool askedThisCast,
                                                             bool tippedThisCast) {
    if (stored == true) return Verdict::Post;
    if (!stored) return askedThisCast ? Verdict::Drop : Verdict::DropAndAsk;
    return askedThisCast || tippedThisCast ? Verdict::Drop : Verdict::DropAndTip;
}

bool ReverseControlConsent::admit() {
    KELVRA_ASSERT_MAIN_THREAD();
    switch (decide(stored(), asked_, tipped_)) {
    case Verdict::Post:
        return true;
    case Verdict::Drop:
        return false;
    case Verdict::DropAndAsk:
        // The mark is set before the window is requested and even when there is no ui, so a later
        // batch without an answer gets a plain Drop.
        asked_ = true;
        KLOG_INFO("reverse control: the user is asked before the receiver's input is posted");
        if (ui_) ui_->askReverseControl();
        return false;
    case Verdict::DropAndTip:
        tipped_ = true;
        KLOG_INFO("reverse control is not allowed: the receiver's input is dropped");
        if (ui_) ui_->showReverseControlOffTip();
        return false;
    }
    // Each verdict returns above; this line gives a result for a value outside the enumeration.
    return false;
}

}  // namespace kelvra
