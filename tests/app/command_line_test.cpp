// What the program's arguments ask for before it starts (the printing and ending is checked on the
// real executable in app_startup_test and install_test).
#include <gtest/gtest.h>

#include "Kelvra/CommandLine.h"

using kelvra::command_line::Action;

namespace {

TEST(CommandLine, HelpAndVersionAreTheOnlyOptionsThatEndTheProgram) {
    const struct {
        QStringList arguments;
        Action action;
    } cases[] = {
        {{}, Action::Run},
        {{"--help"}, Action::PrintHelp},
        {{"-h"}, Action::PrintHelp},
        {{"--version"}, Action::PrintVersion},
        // Qt's own options stay the application's; the first of ours decides.
        {{"-platform", "xcb", "--version"}, Action::PrintVersion},
        {{"--version", "--help"}, Action::PrintVersion},
        {{"--help", "--version"}, Action::PrintHelp},
        // Not ours: near misses, and anything after "--".
        {{"--helpme"}, Action::Run},
        {{"-help"}, Action::Run},
        {{"--", "--help"}, Action::Run},
    };
    for (const auto& c : cases) {
        const kelvra::command_line::Request r = kelvra::command_line::read(c.arguments);
        EXPECT_EQ(r.action, c.action) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(r.text.isEmpty(), c.action == Action::Run) << c.arguments.join(' ').toStdString();
    }
    const char* argv[] = {"kelvra", "--version", nullptr};
    EXPECT_EQ(kelvra::command_line::read(2, argv).text, "kelvra " KELVRA_VERSION "\n");
    EXPECT_TRUE(kelvra::command_line::helpText().contains("--version"));
}

}  // namespace
