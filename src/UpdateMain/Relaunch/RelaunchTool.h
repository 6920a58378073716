#pragma once
// The relaunch tool: a program of its own (plain C++, no Qt) that finishes an update after the
// application has quit.
//
//   kelvra-relaunch APP_FOLDER RELAUNCH_FOLDER PID UPDATE_FOLDER SHOW_UI 1
//
// It waits until process PID has ended, puts the new application folder found in UPDATE_FOLDER
// (see ApplicationLayout.h) in place of APP_FOLDER and starts RELAUNCH_FOLDER/kelvra.
//
// It replaces APP_FOLDER only when that folder holds nothing but what its manifest lists, and
// only with a folder that holds exactly what its own manifest lists; otherwise it refuses and
// leaves every byte as it was. The swap happens in a work folder of its own made beside
// APP_FOLDER (".NAME.update-XXXXXX"; nothing that existed before is removed but APP_FOLDER's
// checked contents): the new folder is moved (or copied) there, APP_FOLDER is moved there as
// "old", the new one takes its place, and "old" is removed only once the new executable has
// started; when it cannot start, the old folder goes back and is started instead. Whenever
// nothing was replaced, the installed application is started as it is. Progress and failures go
// to standard error.
//
// Exit status: 0 replaced and started, 1 not replaced (nothing to install, or a failure),
// 2 wrong command line, 3 refused: APP_FOLDER holds files that are not the application's.
#include <string>
#include <vector>

namespace kelvra::relaunch {

// Blocks until the process `pid` has ended (a process that has ended but is not yet reaped counts
// as ended). True at once when there is no such process.
bool waitForProcessEnd(long pid, std::string* why);

// Starts `executable` without arguments in a session of its own, without waiting for it. True
// once the program is running (its file was executed).
bool startDetached(const std::string& executable, std::string* why);

// The whole tool: the six arguments after the program name. Returns the exit status.
int run(const std::vector<std::string>& arguments);

}  // namespace kelvra::relaunch
