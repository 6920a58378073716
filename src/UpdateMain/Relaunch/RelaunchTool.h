#pragma once
// The relaunch tool: a program of its own (plain C++, no Qt) that finishes an update after the
// application has quit.
//
//   kelvra-relaunch APP_FOLDER RELAUNCH_FOLDER PID UPDATE_FOLDER SHOW_UI 1
//
// It waits until process PID has ended, puts the new application folder found in UPDATE_FOLDER
// (see ApplicationLayout.h) in place of APP_FOLDER and starts RELAUNCH_FOLDER/kelvra. The old
// folder is kept until the new one is in place: the new one is first copied beside it, then the
// two are swapped by renaming, so a failure at any point leaves a working installation, which is
// then started as it is. Progress and failures go to standard error.
#include <string>
#include <vector>

namespace kelvra::relaunch {

// Blocks until the process `pid` has ended (a process that has ended but is not yet reaped counts
// as ended). True at once when there is no such process.
bool waitForProcessEnd(long pid, std::string* why);

// Puts `newFolder` in place of `appFolder`. False, with `appFolder` as it was, on failure.
bool replaceFolder(const std::string& appFolder, const std::string& newFolder, std::string* why);

// Starts `executable` without arguments in a session of its own, without waiting for it.
bool startDetached(const std::string& executable, std::string* why);

// The whole tool: the six arguments after the program name. Returns the exit status.
int run(const std::vector<std::string>& arguments);

}  // namespace kelvra::relaunch
