#include "UpdateMain/Relaunch/RelaunchTool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "UpdateMain/Relaunch/ApplicationLayout.h"

extern char** environ;

namespace kelvra::relaunch {

namespace fs = std::filesystem;

namespace {

void say(const std::string& text) { std::fprintf(stderr, "kelvra-relaunch: %s\n", text.c_str()); }

// Whether the process has ended: gone, or a zombie waiting to be reaped.
bool hasEnded(long pid) {
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() &&
           (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

}  // namespace

bool waitForProcessEnd(long pid, std::string* why) {
    if (pid <= 0) {
        *why = "no process id";
        return false;
    }
    // A process descriptor becomes readable when the process ends; kernels without one are
    // polled ten times a second.
    const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
        ::close(fd);
        return true;
    }
    if (errno == ESRCH) return true;
    while (!hasEnded(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
}

bool replaceFolder(const std::string& appFolder, const std::string& newFolder, std::string* why) {
    std::error_code ec;
    const fs::path app = fs::path(appFolder).lexically_normal();
    const fs::path parent =
        app.has_filename() ? app.parent_path() : app.parent_path().parent_path();
    const std::string name = (app.has_filename() ? app : app.parent_path()).filename().string();
    const fs::path target = parent / name;
    const fs::path staging = parent / ("." + name + ".update-new");
    const fs::path old = parent / ("." + name + ".update-old");
    fs::remove_all(staging, ec);
    fs::remove_all(old, ec);
    // The new folder next to the old one: moved when both lie on one file system, else copied.
    if (fs::rename(newFolder, staging, ec); ec) {
        ec.clear();
        fs::copy(newFolder, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                 ec);
        if (ec) {
            *why = "cannot copy " + newFolder + " to " + staging.string() + ": " + ec.message();
            fs::remove_all(staging, ec);
            return false;
        }
    }
    const bool hadOld = fs::exists(fs::symlink_status(target, ec));
    if (hadOld) {
        if (fs::rename(target, old, ec); ec) {
            *why = "cannot move " + target.string() + " aside: " + ec.message();
            fs::remove_all(staging, ec);
            return false;
        }
    }
    if (fs::rename(staging, target, ec); ec) {
        *why = "cannot put the new folder in place: " + ec.message();
        std::error_code ignored;
        if (hadOld) fs::rename(old, target, ignored);
        fs::remove_all(staging, ignored);
        return false;
    }
    if (hadOld) {
        fs::remove_all(old, ec);
        if (ec) say("the old folder " + old.string() + " could not be removed: " + ec.message());
    }
    return true;
}

bool startDetached(const std::string& executable, std::string* why) {
    // The application's standard streams were those of the copy that quit; whoever read them may
    // be gone, and a write to a pipe without a reader would end the new copy. It starts with all
    // three on /dev/null and the signals this tool ignores back at their defaults.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    char* const argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    pid_t child = 0;
    const int status = posix_spawn(&child, executable.c_str(), &files, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (status != 0) {
        *why = "cannot start " + executable + ": " + std::strerror(status);
        return false;
    }
    return true;
}

int run(const std::vector<std::string>& arguments) {
    // The terminal or pipe this tool inherited may close when the application quits: neither
    // may end the tool in the middle of the swap.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    if (arguments.size() != 6) {
        say("usage: kelvra-relaunch APP_FOLDER RELAUNCH_FOLDER PID UPDATE_FOLDER SHOW_UI 1");
        return 2;
    }
    const std::string& appFolder = arguments[0];
    const std::string& relaunchFolder = arguments[1];
    const std::string& updateFolder = arguments[3];
    char* end = nullptr;
    const long pid = std::strtol(arguments[2].c_str(), &end, 10);
    if (arguments[2].empty() || *end != '\0' || pid <= 0) {
        say("the process id \"" + arguments[2] + "\" is not a number");
        return 2;
    }
    std::string why;
    say("waiting for process " + std::to_string(pid) + " to end");
    waitForProcessEnd(pid, &why);
    int status = 0;
    const std::string newFolder = findApplicationFolder(updateFolder);
    if (newFolder.empty()) {
        say("no application folder in " + updateFolder + "; the installed one stays");
        status = 1;
    } else if (!replaceFolder(appFolder, newFolder, &why)) {
        say(why + "; the installed one stays");
        status = 1;
    } else {
        say("replaced " + appFolder);
    }
    const std::string executable = (fs::path(relaunchFolder) / kApplicationExecutable).string();
    if (!startDetached(executable, &why)) {
        say(why);
        return 1;
    }
    say("started " + executable);
    return status;
}

}  // namespace kelvra::relaunch
