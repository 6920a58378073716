/*
 * Looks for the processor's name line by line in /proc/cpuinfo and asks Qt's system locale for the
 * interface languages.
 */
#include "Platform/HostSystem.h"

#include <QFile>
#include <QLocale>

namespace kelvra {

QString processorBrandString() {
    QFile f(QStringLiteral("/proc/cpuinfo"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return QString();
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine());
        // Text after the first colon is kept whole, later colons included.
        if (line.startsWith(QLatin1String("model name")))
            return line.section(QLatin1Char(':'), 1).trimmed();
    }
    return QString();
}

QStringList preferredLanguages() { return QLocale::system().uiLanguages(); }

}  // namespace kelvra
