#!/usr/bin/env bash
# Draws the application's icon in the hicolor sizes that `cmake --install` puts under
# share/icons/hicolor/ (resources/icons/hicolor/NxN/apps/kelvra.png), scaled smoothly from the
# 256-pixel icon resources/images/icon_Kelvra_app.png. Run it after changing that icon.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/scale.cpp" <<'CPP'
#include <QDir>
#include <QGuiApplication>
#include <QImage>
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QImage source(QString::fromLocal8Bit(argv[1]));
    if (source.isNull()) return 1;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[2])).arg(size);
        QDir().mkpath(dir);
        const QImage scaled = size == source.width()
            ? source
            : source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (!scaled.save(dir + QStringLiteral("/kelvra.png"))) return 1;
    }
    return 0;
}
CPP
g++ -std=c++17 -fPIC "$work/scale.cpp" -o "$work/scale" $(pkg-config --cflags --libs Qt6Gui)
QT_QPA_PLATFORM=offscreen "$work/scale" "$root/resources/images/icon_Kelvra_app.png" \
  "$root/resources/icons/hicolor"
