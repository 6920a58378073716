#pragma once
// What the program's arguments ask for before anything else starts: --help (or -h) and --version
// print their text and end the program, with no display, lock or settings touched; Qt's own
// options (-platform xcb, -display :1, -style Fusion, ...) are left to the application. Anything
// else (an option neither knows, a missing value of Qt's, a word that is no option) is refused as
// command-line programs refuse it: its name and the way to the help on standard error, exit status
// 2, before a display is touched. The first of these that appears decides.
//
// Pure functions; any thread.
#include <QString>
#include <QStringList>

namespace kelvra::command_line {

enum class Action { Run, PrintHelp, PrintVersion, Refuse };

struct Request {
    Action action = Action::Run;
    QString text;  // what to print (ending with a newline) when the action is not Run
};

// The exit status of a refused command line.
inline constexpr int kUsageStatus = 2;

// `arguments` without the program's own name.
Request read(const QStringList& arguments);
// The same from main()'s arguments (argv[0] is the program).
Request read(int argc, const char* const* argv);

QString helpText();
QString versionText();

}  // namespace kelvra::command_line
