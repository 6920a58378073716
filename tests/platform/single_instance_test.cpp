// The single-instance lock decides the same way whether it is taken on a helper thread while the
// application starts (beginLocking) or by tryRun itself. The running copy's socket answers the
// show request of the same user alone, and it lies only in a folder no other user can write in.
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "Platform/SingleInstance.h"
#include "support/TestUtil.h"

using namespace kelvra;

namespace {

std::unique_ptr<SingleInstance> attempt(const QString& folder, bool early, bool* won) {
    auto instance = std::make_unique<SingleInstance>(QStringLiteral("kelvra"), folder);
    if (early) instance->beginLocking();
    *won = instance->tryRun([] {});
    return instance;
}

TEST(SingleInstance, OneCopyWinsUntilItEndsWhetherLockedEarlyOrNot) {
    for (const bool firstEarly : {false, true}) {
        for (const bool laterEarly : {false, true}) {
            SCOPED_TRACE(testing::Message() << "first early " << firstEarly << ", later early "
                                            << laterEarly);
            QTemporaryDir dir;
            ASSERT_TRUE(dir.isValid());
            bool won = false;
            auto first = attempt(dir.path(), firstEarly, &won);
            EXPECT_TRUE(won);
            auto second = attempt(dir.path(), laterEarly, &won);
            EXPECT_FALSE(won);
            EXPECT_TRUE(second->lockError().isEmpty()) << second->lockError().toStdString();
            // The running copy ends: the next start wins.
            first.reset();
            second.reset();
            auto third = attempt(dir.path(), laterEarly, &won);
            EXPECT_TRUE(won);
        }
    }
}

// A lock that cannot be made is not another copy: its reason names the lock.
TEST(SingleInstance, ALockThatCannotBeMadeSaysWhy) {
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QFile blocker(dir.filePath("sub"));  // a file where the folder should be
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        bool won = true;
        auto instance = attempt(dir.filePath("sub"), early, &won);
        EXPECT_FALSE(won);
        EXPECT_TRUE(instance->lockError().contains(instance->lockPath()))
            << instance->lockError().toStdString();
    }
}

// Dropped before tryRun (a start that fails before it looks): the helper is joined, and the lock
// it took is released for the next copy.
TEST(SingleInstance, AnInstanceDroppedBeforeItLooksReleasesItsLock) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        SingleInstance early(QStringLiteral("kelvra"), dir.path());
        early.beginLocking();
    }
    bool won = false;
    auto next = attempt(dir.path(), false, &won);
    EXPECT_TRUE(won);
}

}  // namespace

namespace {

// Connects to the running copy's socket, sends `bytes`, ends its sending and returns all it answers
// until it closes the connection (or 20 s pass).
QByteArray exchange(const QString& socketPath, const QByteArray& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    (void)::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // The running copy answers from the event loop, which the reading thread leaves to this one.
    QByteArray answer;
    std::atomic<bool> closed = false;
    std::thread reader([&] {
        char buffer[256];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            answer.append(buffer, n);
        }
        closed = true;
    });
    kelvra::test::pumpUntil([&] { return closed.load(); }, 25000);
    reader.join();
    ::close(fd);
    return answer;
}

// Whether a later copy of `folder` is answered when it asks the running copy to show: it asks on a
// thread of its own while this one processes the events the running copy answers on.
bool laterCopyAnswered(const QString& folder) {
    SingleInstance later(QStringLiteral("kelvra"), folder);
    std::atomic<bool> answered = false, done = false;
    std::thread asking([&] {
        answered = later.askRunningToShow(20000);
        done = true;
    });
    EXPECT_TRUE(kelvra::test::pumpUntil([&] { return done.load(); }, 25000));
    asking.join();
    return answered.load();
}

}  // namespace

// What a later copy sends, and what the running copy does on it: only "show\n" is answered and
// brings it forward; anything else, an unfinished or an overlong line, closes the connection.
TEST(SingleInstance, TheRunningCopyAnswersOnlyTheShowRequest) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int reopened = 0;
    SingleInstance running(QStringLiteral("kelvra"), dir.path());
    ASSERT_TRUE(running.tryRun([&] { ++reopened; }));
    // The socket is this user's alone.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(running.socketPath()).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const struct {
        const char* name;
        QByteArray sent;
        QByteArray answer;
        int reopens;
    } cases[] = {
        {"the request", "show\n", "ok\n", 1},
        {"an unfinished request", "show", "", 0},
        {"another line", "hide\n", "", 0},
        {"the request after another line", "hide\nshow\n", "", 0},
        {"an overlong line", QByteArray(SingleInstance::kMaxLineBytes + 1, 's'), "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reopened = 0;
        EXPECT_EQ(exchange(running.socketPath(), c.sent), c.answer);
        kelvra::test::pumpUntil([&] { return reopened >= c.reopens; }, 5000);
        EXPECT_EQ(reopened, c.reopens);
    }

    // A later copy of the same folder is answered; with the running copy gone, nobody answers.
    EXPECT_TRUE(laterCopyAnswered(dir.path()));
    EXPECT_EQ(reopened, 1);
}

// A process of another user is refused even where the socket's mode would let it in.
TEST(SingleInstance, AnotherUsersConnectionIsClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int reopened = 0;
    SingleInstance running(QStringLiteral("kelvra"), dir.path());
    // Opened to others after the instance made the folder its user's alone.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ASSERT_TRUE(running.tryRun([&] { ++reopened; }));
    const QByteArray path = QFile::encodeName(running.socketPath());
    ASSERT_EQ(::chmod(path.constData(), 0666), 0);

    // The stranger: a child that becomes "nobody", asks, and exits 0 only when it got no answer.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::_exit(3);
        (void)::send(fd, "show\n", 5, MSG_NOSIGNAL);
        char buffer[16];
        pollfd p{fd, POLLIN, 0};
        const bool closedUnanswered = ::poll(&p, 1, 20000) > 0 && ::read(fd, buffer, 16) <= 0;
        ::_exit(closedUnanswered ? 0 : 4);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    EXPECT_TRUE(kelvra::test::pumpUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                        30000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(reopened, 0);
}

namespace {

QStringList socketsIn(const QString& folder) {
    QStringList sockets;
    for (const QString& name :
         QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
        struct stat info {};
        const QString path = folder + "/" + name;
        if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode))
            sockets << path;
    }
    return sockets;
}

// The socket lies beside the lock in the user's data folder, which the instance makes the user's
// alone. Where that path is too long for a socket or the folder is one others can write in (the
// shared temporary folder, where the lock goes when there is no data folder), it lies in the
// runtime folder; where no runtime folder can be used either, there is none and the lock alone
// decides. It never lies where another user's socket could stand in its place.
TEST(SingleInstance, TheSocketLiesOnlyInAFolderNobodyElseCanWriteIn) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QString shortData = base.filePath("data/kelvra");
    const QString deepData = base.filePath(QString(100, 'd'));  // with the socket's name > 100 bytes
    const QString shared = base.filePath("shared");              // like /tmp
    const QString runtime = base.filePath("runtime");
    const QString temporary = base.filePath("tmp");  // the temporary folder, like /tmp
    for (const QString& folder : {shared, runtime, temporary}) ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(shared).constData(), 01777);
    ::chmod(QFile::encodeName(temporary).constData(), 01777);
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    // Qt's own runtime folder for a start without XDG_RUNTIME_DIR cannot be made there.
    QFile blocker(temporary + "/runtime-" + QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR"), oldTemporary = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([&] {
        oldRuntime.isNull() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", oldRuntime);
        oldTemporary.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", oldTemporary);
    });
    qputenv("TMPDIR", QFile::encodeName(temporary));

    const struct {
        const char* name;
        QString data;
        QString runtime;      // XDG_RUNTIME_DIR; unset when empty
        QString socketFolder; // empty: no socket
    } cases[] = {
        {"beside the lock", shortData, runtime, shortData},
        {"a deep data folder: the runtime folder", deepData, runtime, runtime},
        {"a data folder others can write in: the runtime folder", shared, runtime, runtime},
        {"a deep data folder and no runtime folder: the lock alone", deepData, {}, {}},
        {"a data folder others can write in and no runtime folder: the lock alone", shared, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.runtime.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(c.runtime));
        SingleInstance running(QStringLiteral("kelvra"), c.data);
        ASSERT_TRUE(running.tryRun([] {}));
        EXPECT_TRUE(running.lockError().isEmpty());
        const QString socket = running.socketPath();
        if (c.socketFolder.isEmpty()) {
            EXPECT_EQ(socket.toStdString(), "");
        } else {
            EXPECT_EQ(QFileInfo(socket).absolutePath().toStdString(), c.socketFolder.toStdString());
            struct stat info {};
            ASSERT_EQ(::stat(QFile::encodeName(socket).constData(), &info), 0);
            EXPECT_TRUE(S_ISSOCK(info.st_mode));
            ASSERT_EQ(::stat(QFile::encodeName(c.socketFolder).constData(), &info), 0);
            EXPECT_EQ(info.st_uid, ::geteuid());
            EXPECT_EQ(info.st_mode & 022, 0u) << std::oct << info.st_mode;
        }
        for (const QString& open : {shared, temporary})
            EXPECT_EQ(socketsIn(open).join(", ").toStdString(), "") << "in a folder others can write in";

        // A later copy is answered where there is a socket; without one it asks nobody.
        EXPECT_EQ(laterCopyAnswered(c.data), !c.socketFolder.isEmpty());
    }
}

}  // namespace
