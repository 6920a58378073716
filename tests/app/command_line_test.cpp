// What the program's arguments ask for before it starts (the printing and ending is checked on the
// real executable in app_startup_test and install_test).
#include <gtest/gtest.h>

#include "Kelvra/CommandLine.h"

using kelvra::command_line::Action;

namespace {

TEST(CommandLine, HelpVersionAndQtsOwnOptionsAreTakenAndEverythingElseRefused) {
    const struct {
        QStringList arguments;
        Action action;
        const char* said = "";  // for a refusal: what the first line names
    } cases[] = {
        {{}, Action::Run},
        {{"--help"}, Action::PrintHelp},
        {{"-h"}, Action::PrintHelp},
        {{"--version"}, Action::PrintVersion},
        // Qt's own options stay the application's, with one dash or two, their values skipped;
        // the first of ours decides.
        {{"-platform", "xcb", "--version"}, Action::PrintVersion},
        {{"--version", "--help"}, Action::PrintVersion},
        {{"--help", "--version"}, Action::PrintHelp},
        {{"-platform", "xcb"}, Action::Run},
        {{"--platform", "offscreen", "-display", ":1", "-style", "Fusion"}, Action::Run},
        {{"-style=Fusion", "--stylesheet=/tmp/a.qss", "-reverse", "-nograb"}, Action::Run},
        {{"-qwindowgeometry", "800x600+0+0", "-name", "kelvra", "-session", "1a2b"}, Action::Run},
        {{"-title", "--help"}, Action::Run},  // "--help" is the title here
        // Not ours and not Qt's: named, with the way to the help.
        {{"--no-such-option"}, Action::Refuse, "unrecognized option '--no-such-option'"},
        {{"--helpme"}, Action::Refuse, "unrecognized option '--helpme'"},
        {{"-help"}, Action::Refuse, "unrecognized option '-help'"},
        {{"-v"}, Action::Refuse, "unrecognized option '-v'"},
        {{"-platform=xcb"}, Action::Refuse, "unrecognized option '-platform=xcb'"},
        {{"-platform", "xcb", "--bogus", "--help"}, Action::Refuse, "unrecognized option '--bogus'"},
        {{"-display"}, Action::Refuse, "option '-display' requires an argument"},
        {{"report.pptx"}, Action::Refuse, "unexpected argument 'report.pptx'"},
        {{"--", "--help"}, Action::Refuse, "unexpected argument '--help'"},
        {{"--"}, Action::Run},
    };
    for (const auto& c : cases) {
        const std::string where = c.arguments.join(' ').toStdString();
        const kelvra::command_line::Request r = kelvra::command_line::read(c.arguments);
        EXPECT_EQ(r.action, c.action) << where;
        EXPECT_EQ(r.text.isEmpty(), c.action == Action::Run) << where;
        if (c.action == Action::Refuse) {
            EXPECT_EQ(r.text, QStringLiteral("kelvra: %1\nTry 'kelvra --help' for more information.\n")
                                  .arg(QString::fromUtf8(c.said)))
                << where;
        }
    }
    const char* argv[] = {"kelvra", "--version", nullptr};
    EXPECT_EQ(kelvra::command_line::read(2, argv).text, "kelvra " KELVRA_VERSION "\n");
    EXPECT_TRUE(kelvra::command_line::helpText().contains("--version"));
}

}  // namespace
