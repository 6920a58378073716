#include "Kelvra/CommandLine.h"

namespace kelvra::command_line {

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
        "Qt's own options (for example -platform xcb) are accepted too.\n");
}

QString versionText() { return QStringLiteral("kelvra " KELVRA_VERSION "\n"); }

Request read(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--")) break;  // what follows is no option
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h"))
            return {Action::PrintHelp, helpText()};
        if (argument == QLatin1String("--version")) return {Action::PrintVersion, versionText()};
    }
    return {};
}

Request read(int argc, const char* const* argv) {
    QStringList arguments;
    for (int i = 1; i < argc && argv && argv[i]; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    return read(arguments);
}

}  // namespace kelvra::command_line
