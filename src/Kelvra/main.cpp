#include "Kelvra/AppDelegate.h"

int main(int argc, char** argv) { return kelvra::AppDelegate::applicationMain(argc, argv); }
