/*
 * Passes the arguments after the program name to run and exits with its status.
 */
#include "UpdateMain/Relaunch/RelaunchTool.h"

int main(int argc, char** argv) {
    return kelvra::relaunch::run(std::vector<std::string>(argv + 1, argv + argc));
}
