#include "Platform/StartWarmUp.h"

#include <QImageReader>
#include <QString>

#include <fontconfig/fontconfig.h>

namespace kelvra {

StartWarmUp::StartWarmUp() : fonts_([] { FcInit(); }) {}

StartWarmUp::~StartWarmUp() { join(); }

void StartWarmUp::join() {
    if (fonts_.joinable()) fonts_.join();
    if (imageFormats_.joinable()) imageFormats_.join();
}

void StartWarmUp::applicationReady() {
    if (fonts_.joinable()) fonts_.join();
    if (imageFormats_.joinable()) return;
    imageFormats_ = std::thread([] {
        // Asking for a file's format without naming one goes through every plug-in.
        QImageReader reader(QStringLiteral(":/images/icon_Kelvra_app.png"));
        (void)reader.format();
    });
}

}  // namespace kelvra
