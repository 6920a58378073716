#pragma once
// TEST-ONLY hook for the end-to-end test of the real executable, which cannot click into the
// window. It is active only when the environment variable KELVRA_TEST_SESSION is set to "cast";
// otherwise every function here does nothing.
//
// When active:
//   - 1.5 s after a connected session starts, its Cast button is pressed (once per session);
//   - every change of the main window's content between the connected view and the casting view
//     writes "kelvra-test view connected" or "kelvra-test view casting" to standard output;
//   - every attempt shown in the reconnecting window writes "kelvra-test reconnecting N".
#include <QRect>
#include <QString>

#include <functional>

class QObject;

namespace kelvra::sessionhook {

bool active();
bool previewActive();
// Presses Cast (`pressCast`) or View screen (`pressPreview`) 1.5 s after the session started, while
// `owner` lives.
void sessionStarted(QObject* owner, std::function<void()> pressCast,
                    std::function<void()> pressPreview);
// The preview window (`owner`) painted its first picture over `area`; `close` closes it.
void previewPainted(QObject* owner, const QRect& area, std::function<void()> close);
void reportView(const char* view);
void reportReconnecting(int64_t attempt);

}  // namespace kelvra::sessionhook
