#pragma once
// Running out of file descriptors (EMFILE: this process's limit, ENFILE: the system's) is written
// to the log once for each place it happens at, with its reason and the limit, so that a flood of
// failing accepts or sockets leaves one line and not thousands. Any thread.
namespace kelvra {

// When `err` (an errno value) says that no descriptor was left, logs it the first time for
// `where` (a fixed text naming the place, such as "share server accept") and returns true;
// returns false for every other error.
bool noteDescriptorShortage(const char* where, int err);

}  // namespace kelvra
