#pragma once
// Helpers for tests that run the real executable (or a fake peer) as a process of its own.
#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace kelvra::test {

// A process's standard output, line by line as it comes.
class LineReader {
public:
    explicit LineReader(QProcess& p) : p_(p) {}
    // Waits until a line not yet matched against satisfies `match`; every line read so far stays
    // in lines().
    bool waitFor(const std::function<bool(const QByteArray&)>& match, int ms);
    bool waitForLine(const QByteArray& line, int ms) {
        return waitFor([&](const QByteArray& l) { return l == line; }, ms);
    }
    const std::vector<QByteArray>& lines() const { return lines_; }

private:
    QProcess& p_;
    std::vector<QByteArray> lines_;
    size_t seen_ = 0;
};

// The lines, one a line, for failure messages.
std::string joinedLines(const std::vector<QByteArray>& lines);

// The calling process's environment for the executable: HOME and the XDG folders under `home`
// (the runtime folder made, private), the X display `display` through xcb, and no session bus.
QProcessEnvironment appEnvironment(const QString& home, const std::string& display);

// Closes the process's input and ends it: terminate, and kill when it has not ended in 5 s.
void stopProcess(QProcess& p);

}  // namespace kelvra::test
