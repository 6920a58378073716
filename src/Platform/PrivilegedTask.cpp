#include "Platform/PrivilegedTask.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>

#include "Platform/Log.h"

namespace kelvra {

namespace {

constexpr char kGrantedLine[] = "kelvra-admin-granted";
// pkexec's own exit codes when the command did not run.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// pkexec runs a shell that first tells us that it runs (on standard error, which the command's
// output does not share) and then replaces itself with "/bin/sh -c COMMAND", the command being
// handed over as an argument, never as part of the script.
QStringList taskArguments(const QString& command) {
    return {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
            QStringLiteral("printf '%s\\n' %1 >&2; exec /bin/sh -c \"$1\"").arg(kGrantedLine),
            QStringLiteral("sh"), command};
}

bool hasGrantedLine(const QByteArray& standardError) {
    for (const QByteArray& line : standardError.split('\n'))
        if (line == kGrantedLine) return true;
    return false;
}

PrivilegedTask::Launch launchFailure(const QProcess& process) {
    if (process.error() == QProcess::FailedToStart) return PrivilegedTask::Launch::Unavailable;
    if (process.exitStatus() == QProcess::NormalExit) {
        if (process.exitCode() == kPkexecDismissed) return PrivilegedTask::Launch::Cancelled;
        if (process.exitCode() == kPkexecNotAuthorized) return PrivilegedTask::Launch::Refused;
    }
    return PrivilegedTask::Launch::Failed;
}

// Starts pkexec; false (with the failure kept in `launch`) when it is not there.
bool startTask(QProcess& process, const QString& command, PrivilegedTask::Launch& launch) {
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    if (pkexec.isEmpty()) {
        launch = PrivilegedTask::Launch::Unavailable;
        return false;
    }
    process.start(pkexec, taskArguments(command));
    if (!process.waitForStarted(-1)) {
        launch = PrivilegedTask::Launch::Unavailable;
        return false;
    }
    return true;
}

}  // namespace

PrivilegedTask::PrivilegedTask(QObject* parent) : QObject(parent) {}
PrivilegedTask::~PrivilegedTask() = default;

QString PrivilegedTask::shellQuote(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString PrivilegedTask::adminCommand(const QStringList& words) {
    QStringList quoted;
    for (const QString& w : words) quoted << shellQuote(w);
    return quoted.join(QLatin1Char(' '));
}

QString PrivilegedTask::runScriptWithAdmin(const QString& command) {
    QProcess process;
    if (startTask(process, command, lastLaunch_)) {
        process.closeWriteChannel();
        process.waitForFinished(-1);
        if (hasGrantedLine(process.readAllStandardError())) {
            lastLaunch_ = Launch::Started;
            const QByteArray out = process.readAllStandardOutput();
            QStringDecoder utf8(QStringDecoder::Utf8);
            const QString text = utf8.decode(out);
            return utf8.hasError() ? QString::fromLatin1(kGrantSucceedNoText) : text;
        }
        lastLaunch_ = launchFailure(process);
    }
    granted_ = false;
    switch (lastLaunch_) {
    case Launch::Cancelled:
        KLOG_ERROR("administrator task: the user cancelled the authorisation");
        break;
    case Launch::Unavailable:
        KLOG_ERROR("administrator task: pkexec is not available on this system");
        break;
    case Launch::Refused:
        KLOG_ERROR("administrator task: the authorisation was refused");
        break;
    default:
        KLOG_ERROR("administrator task: pkexec ended without running the command");
        break;
    }
    return QString::fromLatin1(kGrantError);
}

int PrivilegedTask::runScriptWithAdminForResetAuthority(const QString& command) {
    auto* process = new QProcess(this);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setReadChannel(QProcess::StandardError);
    if (startTask(*process, command, lastLaunch_)) {
        process->closeWriteChannel();
        QByteArray err;
        while (!hasGrantedLine(err) && process->state() != QProcess::NotRunning) {
            process->waitForReadyRead(-1);
            err += process->readAllStandardError();
        }
        err += process->readAllStandardError();
        if (hasGrantedLine(err)) {
            lastLaunch_ = Launch::Started;
            KLOG_INFO("ForResetAuthority task successfully lanched");
            // The task runs on; whatever it still writes to standard error is read and dropped so
            // that it never blocks on a full pipe, and the process object goes when it ends.
            connect(process, &QProcess::readyReadStandardError, process,
                    [process] { process->readAllStandardError(); });
            connect(process, &QProcess::finished, process, &QObject::deleteLater);
            if (process->state() == QProcess::NotRunning) process->deleteLater();
            return 0;
        }
        lastLaunch_ = launchFailure(*process);
    }
    if (lastLaunch_ == Launch::Cancelled)
        KLOG_INFO("user canceled permission grant...");
    else if (lastLaunch_ == Launch::Unavailable)
        KLOG_INFO("AuthorizationFnNoLongerExists.....");
    else
        KLOG_INFO("administrator task: the authorisation was refused");
    process->deleteLater();
    return -1;
}

}  // namespace kelvra
