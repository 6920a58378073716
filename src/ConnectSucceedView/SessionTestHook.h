#pragma once
// TEST-ONLY hook for the end-to-end test of the real executable, which cannot click into the
// window. It is active only when the environment variable KELVRA_TEST_SESSION is set to "cast";
// otherwise every function here does nothing.
//
// When active:
//   - 1.5 s after a connected session starts, its Cast button is pressed (once per session);
//   - every change of the main window's content between the connected view and the casting view
//     writes "kelvra-test view connected" or "kelvra-test view casting" to standard output;
//   - every attempt shown in the reconnecting window writes "kelvra-test reconnecting N";
//   - with KELVRA_TEST_SHARE_FILE set to a file: 4 s after a connected session starts, its
//     file-share button is pressed, and the file chooser answers that file at once;
//   - with KELVRA_TEST_SAVE_DIR set to a folder: a file the receiver offers is accepted 0.5 s after
//     the receive-file window shows, and the save dialog chooses the offered name in that folder.
#include <QString>

#include <functional>

class QObject;

namespace kelvra::sessionhook {

bool active();
// Presses Cast (`press`) 1.5 s after the session started, and the file-share button
// (`pressFileShare`) 4 s after when a file to share is set, while `owner` lives.
void sessionStarted(QObject* owner, std::function<void()> press,
                    std::function<void()> pressFileShare = {});
// The file the file chooser answers, or the empty text.
QString fileToShare();
// The folder files the receiver offers are saved in, or the empty text.
QString saveFolder();
void reportView(const char* view);
void reportReconnecting(int64_t attempt);

}  // namespace kelvra::sessionhook
