#pragma once
// Runs a shell command with administrator rights through pkexec ("pkexec /bin/sh -c COMMAND"); the
// desktop's polkit agent asks the user for the rights. Used only by the routines that nothing in
// the running application starts (see README, "What the application does not start").
//
// Whether the rights were granted is told by the task itself: the command is preceded by a line
// that the shell writes to standard error before anything else runs. pkexec ends with 126 when the
// user dismissed the authorisation and with 127 when it was refused; without the line, those (and
// any other end) mean that the command never ran. A missing pkexec means this way of gaining rights
// does not exist on the machine.
//
// Paths and other outside values go into a command only through shellQuote (or adminCommand),
// which makes each one a single argument of the shell that no character can break out of.
//
// Thread contract: a PrivilegedTask is used from one thread; runScriptWithAdmin blocks that
// thread until the task has ended; runScriptWithAdminForResetAuthority blocks until the rights are
// granted or refused and then needs that thread's event loop to reap the task.
#include <QObject>
#include <QString>
#include <QStringList>

namespace kelvra {

class PrivilegedTask : public QObject {
    Q_OBJECT
public:
    // The result texts of runScriptWithAdmin.
    static constexpr char kGrantError[] = "grantError";
    static constexpr char kGrantSucceedNoText[] = "grandSucceed";

    enum class Launch {
        Started,      // the rights were granted and the command runs
        Cancelled,    // the user dismissed the authorisation
        Refused,      // the rights were refused
        Unavailable,  // pkexec is missing or cannot be started
        Failed,       // pkexec ended without running the command for another reason
    };

    explicit PrivilegedTask(QObject* parent = nullptr);
    ~PrivilegedTask() override;

    // Runs "/bin/sh -c command" with administrator rights and waits for its end. The command's
    // standard output as UTF-8 text, kGrantSucceedNoText when that output is not valid UTF-8, or
    // kGrantError (granted() becomes false) when the command could not be run.
    QString runScriptWithAdmin(const QString& command);
    // Starts the same task without waiting for its end: 0 once the rights are granted, -1 when the
    // command could not be run.
    int runScriptWithAdminForResetAuthority(const QString& command);

    bool granted() const { return granted_; }
    void setGranted(bool granted) { granted_ = granted; }
    // How the last launch went.
    Launch lastLaunch() const { return lastLaunch_; }

    // `text` as one single-quoted shell word: ' becomes '\'' and nothing else is special.
    static QString shellQuote(const QString& text);
    // The words joined by spaces, each quoted with shellQuote: {"mkdir", "-p", path}.
    static QString adminCommand(const QStringList& words);

private:
    bool granted_ = true;
    Launch lastLaunch_ = Launch::Started;
};

}  // namespace kelvra
