#include "Kelvra/AppDelegate.h"

// The shipped program: the system's own ports, search target and timings.
int main(int argc, char** argv) {
    return kelvra::AppDelegate::applicationMain(argc, argv, kelvra::RuntimeConfig{});
}
