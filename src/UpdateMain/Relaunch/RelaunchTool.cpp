#include "UpdateMain/Relaunch/RelaunchTool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

namespace {

// One swap of an application folder, in a work folder beside it.
class FolderSwap {
public:
    explicit FolderSwap(const std::string& appFolder) {
        const fs::path app = fs::path(appFolder).lexically_normal();
        target_ = app.has_filename() ? app : app.parent_path();
    }

    // Moves (or copies) `newFolder` into the work folder and checks it against its manifest.
    bool stage(const std::string& newFolder, std::string* why) {
        std::string pattern =
            (target_.parent_path() / ("." + target_.filename().string() + ".update-XXXXXX"))
                .string();
        if (!::mkdtemp(pattern.data())) {
            *why = "cannot make a work folder beside " + target_.string() + ": " +
                   std::strerror(errno);
            return false;
        }
        work_ = pattern;
        std::error_code ec;
        const fs::path staged = work_ / "new";
        if (fs::rename(newFolder, staged, ec); ec) {
            ec.clear();
            fs::copy(newFolder, staged,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
            if (ec) {
                *why = "cannot copy " + newFolder + " to " + staged.string() + ": " + ec.message();
                return false;
            }
        }
        return matchesManifest(staged.string(), why);
    }

    // The staged folder takes the installed one's place; the installed one waits as "old".
    bool swap(std::string* why) {
        std::error_code ec;
        if (fs::rename(target_, work_ / "old", ec); ec) {
            *why = "cannot move " + target_.string() + " aside: " + ec.message();
            return false;
        }
        if (fs::rename(work_ / "new", target_, ec); ec) {
            *why = "cannot put the new folder in place: " + ec.message();
            std::error_code ignored;
            fs::rename(work_ / "old", target_, ignored);
            return false;
        }
        swapped_ = true;
        return true;
    }

    // Puts the old folder back (the new one returns to the work folder, removed with it).
    bool undo(std::string* why) {
        std::error_code ec;
        if (fs::rename(target_, work_ / "failed", ec); ec) {
            *why = "cannot move the new folder aside: " + ec.message();
            return false;
        }
        if (fs::rename(work_ / "old", target_, ec); ec) {
            *why = "cannot put the old folder back: " + ec.message() + "; it lies in " +
                   (work_ / "old").string();
            keepWork_ = true;
            return false;
        }
        swapped_ = false;
        return true;
    }

    // Removes the work folder: what was staged, the old folder or the failed new one.
    ~FolderSwap() {
        if (work_.empty() || keepWork_) return;
        std::error_code ec;
        fs::remove_all(work_, ec);
        if (ec) say("the work folder " + work_.string() + " could not be removed: " + ec.message());
    }

    bool swapped() const { return swapped_; }

private:
    fs::path target_;
    fs::path work_;
    bool swapped_ = false;
    bool keepWork_ = false;
};

}  // namespace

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
    const std::string executable = (fs::path(relaunchFolder) / kApplicationExecutable).string();
    auto startInstalled = [&](int status) {
        if (!startDetached(executable, &why)) {
            say(why);
            return status == 0 ? 1 : status;
        }
        say("started " + executable);
        return status;
    };

    if (!isReplaceable(appFolder, &why)) {
        say("refused: " + why + "; nothing was changed");
        return startInstalled(3);
    }
    const std::string newFolder = findApplicationFolder(updateFolder);
    if (newFolder.empty()) {
        say("no application folder in " + updateFolder + "; the installed one stays");
        return startInstalled(1);
    }
    FolderSwap swap(appFolder);
    if (!swap.stage(newFolder, &why) || !swap.swap(&why)) {
        say(why + "; the installed one stays");
        return startInstalled(1);
    }
    say("replaced " + appFolder);
    if (startDetached(executable, &why)) {
        say("started " + executable);
        return 0;
    }
    say(why + "; the old folder goes back");
    if (!swap.undo(&why)) {
        say(why);
        return 1;
    }
    return startInstalled(1);
}

}  // namespace kelvra::relaunch
