#pragma once
// What the program's arguments ask for before anything else starts: --help (or -h) and --version
// print their text and end the program, with no display, lock or settings touched; any other
// argument is left to the application (Qt's own options such as -platform xcb among them). The
// first of the two that appears decides.
//
// Pure functions; any thread.
#include <QString>
#include <QStringList>

namespace kelvra::command_line {

enum class Action { Run, PrintHelp, PrintVersion };

struct Request {
    Action action = Action::Run;
    QString text;  // what to print (ending with a newline) when the action is not Run
};

// `arguments` without the program's own name.
Request read(const QStringList& arguments);
// The same from main()'s arguments (argv[0] is the program).
Request read(int argc, const char* const* argv);

QString helpText();
QString versionText();

}  // namespace kelvra::command_line
