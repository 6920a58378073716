#pragma once
#include <QObject>

namespace kelvra {

class AppDelegate : public QObject {
    Q_OBJECT
public:
    static int applicationMain(int argc, char** argv);
};

}  // namespace kelvra
