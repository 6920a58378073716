/*
 * Sorts the arguments into run, print a text and end, or refuse. The list is scanned once from
 * left to right, and the first argument that settles the matter returns at once, so nothing after
 * it is checked. Qt's options are only recognised and stepped over; the table says which of them
 * take a value, so that the value is not mistaken for a stray word. Nothing is printed here: the
 * caller gets the action and its text in a Request.
 */
#include "Kelvra/CommandLine.h"

namespace kelvra::command_line {

namespace {

// Qt's own options, as Qt 6 reads them (QCoreApplication, QGuiApplication, QApplication and the
// xcb platform): each may be written with one dash or two, and those with a value take it as the
// next argument (the three marked also as "-option=value").
struct QtOption {
    const char* name;
    bool takesValue;
    // Without this, a joined value matches no entry: "-platform=xcb" is refused as unrecognized,
    // while "-style=Fusion" is accepted.
    bool valueAfterEquals;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true, false},     {"platformpluginpath", true, false},
    {"platformtheme", true, false}, {"plugin", true, false},
    {"qmljsdebugger", true, true}, {"qwindowgeometry", true, false},
    {"geometry", true, false},     {"qwindowtitle", true, false},
    {"title", true, false},        {"qwindowicon", true, false},
    {"icon", true, false},         {"session", true, false},
    {"style", true, true},         {"stylesheet", true, true},
    {"display", true, false},      {"name", true, false},
    {"visual", true, false},       {"reverse", false, false},
    {"testability", false, false}, {"widgetcount", false, false},
    {"qdevel", false, false},      {"qdebug", false, false},
    {"nograb", false, false},      {"dograb", false, false},
};

Request refuse(const QString& what) {
    return {Action::Refuse,
            QStringLiteral("kelvra: %1\nTry 'kelvra --help' for more information.\n").arg(what)};
}

}  // namespace

QString helpText() {
    return QStringLiteral(
        "Usage: kelvra [OPTION]\n"
        "Casts this computer's screen and sound to a wireless-presentation receiver on the local\n"
        "network. Started while it already runs, it brings the running copy's window forward.\n"
        "\n"
        "Options:\n"
        "  -h, --help     show this help and exit\n"
        "      --version  show the version and exit\n"
        "\n"
        "Qt's own options (for example -platform xcb, -display :1, -style Fusion) are accepted\n"
        "too.\n");
}

QString versionText() { return QStringLiteral("kelvra " KELVRA_VERSION "\n"); }

Request read(const QStringList& arguments) {
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h"))
            return {Action::PrintHelp, helpText()};
        if (argument == QLatin1String("--version")) return {Action::PrintVersion, versionText()};
        if (argument == QLatin1String("--")) {
            // What follows is no option; the program takes no other arguments.
            if (i + 1 < arguments.size())
                return refuse(QStringLiteral("unexpected argument '%1'").arg(arguments[i + 1]));
            break;
        }
        // A lone "-" counts as a word, and so does an empty argument, which has no dash to start
        // with.
        if (!argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-"))
            return refuse(QStringLiteral("unexpected argument '%1'").arg(argument));
        // Qt's own, with one dash or two.
        const QString bare = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        const QtOption* known = nullptr;
        for (const QtOption& option : kQtOptions) {
            const QLatin1String name(option.name);
            // The equals sign is part of the prefix, so "-stylesheet=a.qss" does not match "style"
            // and goes on to its own entry.
            if (bare == name ||
                (option.valueAfterEquals && bare.startsWith(name + QLatin1Char('=')))) {
                known = &option;
                break;
            }
        }
        if (!known) return refuse(QStringLiteral("unrecognized option '%1'").arg(argument));
        // No name in the table holds an equals sign, so one found here means the value is already
        // in this argument.
        if (known->takesValue && !bare.contains(QLatin1Char('='))) {
            if (i + 1 >= arguments.size())
                return refuse(QStringLiteral("option '%1' requires an argument").arg(argument));
            // Skipped unread, whatever it looks like: in "-title --help" the second word is the
            // title and prints no help.
            ++i;  // its value
        }
    }
    return {};
}

// Stops at a null entry as well as at argc; a null argv or an argc of 0 gives an empty list, which
// means Run.
Request read(int argc, const char* const* argv) {
    QStringList arguments;
    for (int i = 1; i < argc && argv && argv[i]; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    return read(arguments);
}

}  // namespace kelvra::command_line
