// Control sockets and text commands of KelvraGlobal.
#include <mutex>
#include <vector>

#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"
#include "Platform/Settings.h"

#ifndef KELVRA_CONTROL_AUTH_NUMBER
#error "KELVRA_CONTROL_AUTH_NUMBER comes from the build configuration"
#endif
#ifndef KELVRA_CONTROL_ACCESS_WORD
#error "KELVRA_CONTROL_ACCESS_WORD comes from the build configuration"
#endif

namespace kelvra {

namespace {

// Keeps one socket per channel in mutex-guarded slots and sends the receiver's text commands
// through them. A factory empties its slot, starts a connect, queues the first read and only then
// publishes the socket. A command copies the pointer out of the slot, then queues one write and
// one read. Sockets are called with the lock released, and the copied pointer keeps a socket alive
// even if its slot is refilled meanwhile. At the end of a connection, closeConnectionSockets moves
// the sockets to a closing list, where a timer later ends them.
constexpr double kMainConnectTimeout = 3.0;

// The mutex guards the other members, that is the pointers and not the sockets they point to. Hold
// it only for the swap or copy, never while calling a socket.
struct Sockets {
    std::mutex mutex;
    std::shared_ptr<AsyncSocket> main, masterControl, directCast, disConnectCast;
    // Sockets of an ended connection still writing their last words (see closeConnectionSockets).
    std::vector<std::shared_ptr<AsyncSocket>> closing;
    QString lastHost;  // the last host and port given to CreateSocket; nothing reads them
    int64_t lastPort = 0;
};

Sockets& sockets() {
    // Never freed, so code that still runs while static objects are destroyed can lock the mutex.
    static Sockets* s = new Sockets();  // lives to the end of the process
    return *s;
}

std::shared_ptr<AsyncSocket> slotValue(std::shared_ptr<AsyncSocket> Sockets::*slot) {
    std::lock_guard<std::mutex> lock(sockets().mutex);
    return sockets().*slot;
}

// Puts `socket` in `slot`; the socket it replaces loses its delegate first, so it never calls its
// old delegate again, and is closed and released outside the lock (a caller that still holds it
// gets a closed socket, not a second open connection to the receiver).
void replaceSlot(std::shared_ptr<AsyncSocket> Sockets::*slot, std::shared_ptr<AsyncSocket> socket) {
    std::shared_ptr<AsyncSocket> old;
    {
        std::lock_guard<std::mutex> lock(sockets().mutex);
        // Taking the old pointer and storing the new one is one step under the lock, so two
        // threads replacing the same slot cannot both get the same old socket.
        old = std::exchange(sockets().*slot, std::move(socket));
    }
    if (old) {
        old->setDelegate({});
        old->disconnect();
    }
}

// Has to be checked before the cast to quint16, which would wrap: 73657 would become 73657 - 65536
// = 8121 and reach a wrong but valid port.
bool validPort(int64_t port) { return port >= 1 && port <= 65535; }

// A missing socket is reported before a refused command, so a caller with neither gets NoSocket.
// Sent means that the write and the read were handed to the socket, not that the receiver has
// answered.
CommandResult send(const std::shared_ptr<AsyncSocket>& socket,
                   const std::optional<ControlCommand>& command) {
    if (!socket) return CommandResult::NoSocket;
    if (!command) return CommandResult::Refused;
    socket->writeData(command->bytes, command->writeTimeout, command->tag);
    socket->readData(command->readTimeout, command->readTag);
    return CommandResult::Sent;
}

CommandResult sendOnMain(const std::optional<ControlCommand>& command, const char* what) {
    const std::shared_ptr<AsyncSocket> socket = slotValue(&Sockets::main);
    // Warns only when a socket exists; without one the result is NoSocket, whatever the fields
    // hold.
    if (socket && !command) KLOG_WARN("{}: refused, a field would break the command framing", what);
    return send(socket, command);
}

std::shared_ptr<AsyncSocket> createQueueDriven(std::shared_ptr<AsyncSocket> Sockets::*slot,
                                               const char* label, long firstReadTag,
                                               const QString& host, int64_t port,
                                               std::weak_ptr<AsyncSocketDelegate> delegate) {
    // Emptied before the connect, so the old connection is closed first and commands get NoSocket
    // until the new socket is in place.
    replaceSlot(slot, nullptr);
    std::shared_ptr<AsyncSocket> socket =
        AsyncSocket::create(std::move(delegate), SerialQueue::create(label));
    // Stays empty when the port check fails, because connectToHost is then not called; the message
    // below turns that into "bad port".
    QString why;
    if (!validPort(port) || !socket->connectToHost(host, static_cast<quint16>(port), -1, &why)) {
        KCONSOLE("{}: cannot connect to {} ({})", label, host.toStdString(),
                 why.isEmpty() ? std::string("bad port") : why.toStdString());
        socket.reset();
    }
    // Queued before the socket is published, so no command that goes through the slot can put its
    // own read ahead of this one.
    if (socket) socket->readData(-1, firstReadTag);
    // After a failed start this stores null. Either way it closes a socket that another thread may
    // have put in the slot since it was emptied.
    replaceSlot(slot, socket);
    return socket;
}

}  // namespace

// ---- Factories -------------------------------------------------------------------------------------

std::shared_ptr<AsyncSocket> KelvraGlobal::CreateSocket(
    const QString& host, int64_t port, std::weak_ptr<AsyncSocketDelegate> delegate) {
    {
        std::lock_guard<std::mutex> lock(sockets().mutex);
        sockets().lastHost = host;
        sockets().lastPort = port;
    }
    // The old connection goes first, so a connect that cannot be started leaves the slot empty
    // instead of holding a socket to the previous receiver.
    replaceSlot(&Sockets::main, nullptr);
    std::shared_ptr<AsyncSocket> socket =
        AsyncSocket::create(std::move(delegate), MainQueue::shared());
    const bool started = validPort(port) && socket->connectToHost(host, static_cast<quint16>(port),
                                                                  kMainConnectTimeout);
    KCONSOLE("tempAsyncCreateBOOL:{}", started ? 1 : 0);
    if (!started) socket.reset();
    // As in createQueueDriven, the first read is queued before the socket can be found through its
    // slot.
    if (socket) socket->readData(-1, 0);
    replaceSlot(&Sockets::main, socket);
    return socket;
}

std::shared_ptr<AsyncSocket> KelvraGlobal::createMasterConSocket(
    const QString& host, int64_t port, std::weak_ptr<AsyncSocketDelegate> delegate) {
    // Tag 110 marks only the first read; the reads queued by sendCommandToReceive carry 0, so a
    // delegate can tell them apart.
    return createQueueDriven(&Sockets::masterControl, "com.kelvra.KelvraPub.masterControl", 110,
                             host, port, std::move(delegate));
}

std::shared_ptr<AsyncSocket> KelvraGlobal::createDirectCastSocket(
    const QString& host, int64_t port, std::weak_ptr<AsyncSocketDelegate> delegate) {
    // Tag 111 marks the first read, while directCastSendCommandToReceive uses 51060 for its own.
    return createQueueDriven(&Sockets::directCast, "com.kelvra.KelvraPub.directCast", 111, host,
                             port, std::move(delegate));
}

std::shared_ptr<AsyncSocket> KelvraGlobal::createDisConnectCastSocket(
    const QString& host, int64_t port, std::weak_ptr<AsyncSocketDelegate> delegate) {
    // None of this class's commands write to this slot, so the caller sends through the returned
    // pointer.
    return createQueueDriven(&Sockets::disConnectCast, "com.kelvra.KelvraPub.disConnectCast", 52030,
                             host, port, std::move(delegate));
}

bool KelvraGlobal::isControlSocketConnected(const QString& host) {
    const std::shared_ptr<AsyncSocket> socket = slotValue(&Sockets::main);
    // The answer holds only for this moment: the socket can disconnect right after, so a true
    // result does not promise that the next command arrives.
    return socket && socket->isConnected() && socket->connectedHost() == host;
}

void KelvraGlobal::setSocketDelegate(std::weak_ptr<AsyncSocketDelegate> delegate) {
    // The disconnect-cast socket is left out and keeps the delegate it was created with. The slots
    // are handled one after another, not as one atomic change.
    for (auto slot : {&Sockets::main, &Sockets::masterControl, &Sockets::directCast}) {
        if (const std::shared_ptr<AsyncSocket> socket = slotValue(slot)) {
            socket->setDelegate(delegate);
            socket->setUserData(0);
        }
    }
}

void KelvraGlobal::closeConnectionSockets() {
    for (auto slot : {&Sockets::main, &Sockets::masterControl, &Sockets::directCast,
                      &Sockets::disConnectCast}) {
        std::shared_ptr<AsyncSocket> socket;
        {
            std::lock_guard<std::mutex> lock(sockets().mutex);
            // The slot is emptied first, so a command sent from now on gets NoSocket and cannot
            // queue behind the last words.
            socket = std::exchange(sockets().*slot, nullptr);
        }
        if (!socket) continue;
        // Detached before the close is requested, so the old delegate is not told of a disconnect
        // that was asked for here.
        socket->setDelegate({});
        socket->disconnectAfterWriting();
        // Held until then: dropping the last reference would drop the writes still queued. A
        // receiver that takes nothing more does not keep the socket open.
        {
            std::lock_guard<std::mutex> lock(sockets().mutex);
            sockets().closing.push_back(socket);
        }
        // The timer captures a weak pointer, so the closing list is what keeps the socket alive.
        // If that list was emptied and nobody else holds the socket, the timer does nothing. A
        // socket that finishes writing early still stays listed until the timer fires.
        MainQueue::runAfter(kConnectionSocketCloseLimit,
                            [weak = std::weak_ptr<AsyncSocket>(socket)] {
                                const std::shared_ptr<AsyncSocket> held = weak.lock();
                                if (!held) return;
                                held->disconnect();
                                // Taken after the disconnect, so the socket is not called under
                                // the lock. As held is declared before the lock, it is destroyed
                                // after the unlock, and a last reference is released outside the
                                // mutex.
                                std::lock_guard<std::mutex> lock(sockets().mutex);
                                // Removes by pointer, so sockets of another ended connection keep
                                // their own time limit.
                                std::erase(sockets().closing, held);
                            });
    }
}

void KelvraGlobal::resetControlSocketsForTesting() {
    for (auto slot :
         {&Sockets::main, &Sockets::masterControl, &Sockets::directCast, &Sockets::disConnectCast})
        replaceSlot(slot, nullptr);
    std::vector<std::shared_ptr<AsyncSocket>> closing;
    {
        std::lock_guard<std::mutex> lock(sockets().mutex);
        // Swapped out under the lock and disconnected after it, the same order as in replaceSlot.
        // Timers still pending find the list empty and erase nothing.
        closing.swap(sockets().closing);
    }
    for (const std::shared_ptr<AsyncSocket>& socket : closing) socket->disconnect();
}

// ---- Commands on the main control socket -----------------------------------------------------------

int64_t KelvraGlobal::authNumber() {
    const QVariant v = Settings::standard().objectForKey(defaults_key::ControlAuthNumber);
    bool ok = false;
    const qlonglong n = v.toLongLong(&ok);
    // A stored value counts only if it converts to a whole number: the text "42" gives 42, while
    // "abc" or a missing setting gives the build's number.
    return ok ? n : static_cast<int64_t>(KELVRA_CONTROL_AUTH_NUMBER);
}

QString KelvraGlobal::accessWord() {
    const QVariant v = Settings::standard().objectForKey(defaults_key::ControlAccessWord);
    // Only a missing setting falls back to the build's word; a stored empty text is returned as it
    // is.
    return v.isValid() ? v.toString() : QStringLiteral(KELVRA_CONTROL_ACCESS_WORD);
}

CommandResult KelvraGlobal::auth() {
    // Looked up before the settings are read, so without a connection a badly formed auth value is
    // neither built nor logged.
    const std::shared_ptr<AsyncSocket> socket = slotValue(&Sockets::main);
    if (!socket) return CommandResult::NoSocket;
    const std::optional<ControlCommand> command = ControlCommand::auth(authNumber(), accessWord());
    // The values themselves are never written anywhere.
    if (!command)
        KLOG_ERROR(
            "auth: the configured auth number or access word does not have the required form");
    // A refused command comes through here too: send then writes nothing and returns Refused.
    return send(socket, command);
}

CommandResult KelvraGlobal::checkIfPaswExist() {
    return sendOnMain(ControlCommand::checkIfPaswExist(), "GETPASSWORDCONFIG");
}

CommandResult KelvraGlobal::checkPassword(const QString& password) {
    // On a refusal sendOnMain logs this label, not the password.
    return sendOnMain(ControlCommand::checkPassword(password), "CHECKPASSWORD");
}

CommandResult KelvraGlobal::openFile(const QString& path, const QString& mimeType) {
    return sendOnMain(ControlCommand::openFile(path, mimeType), "Openfile");
}

CommandResult KelvraGlobal::sayByebye() {
    KCONSOLE("sayByebye~~~");
    const QVariant name = Settings::standard().objectForKey(defaults_key::MacClientName);
    // The caller cannot tell a missing name from a missing socket by the result. A stored but
    // empty name passes this check and goes on to ControlCommand.
    if (!name.isValid()) return CommandResult::NoSocket;
    // Has to come before closeConnectionSockets, which empties the main slot; the goodbye queued
    // here then still has up to 2.0 seconds to go out.
    return sendOnMain(ControlCommand::sayByebye(name.toString()), "sayByebye");
}

CommandResult KelvraGlobal::sayHello() {
    KCONSOLE("sayHello~~~");
    const QVariant name = Settings::standard().objectForKey(defaults_key::MacClientName);
    if (!name.isValid()) return CommandResult::NoSocket;
    return sendOnMain(ControlCommand::sayHello(name.toString()), "sayHello");
}

// ---- Commands on a socket the caller passes ---------------------------------------------------------

CommandResult KelvraGlobal::startOrStopAnnotation(int32_t flag,
                                                  const std::shared_ptr<AsyncSocket>& socket) {
    // Any flag other than 0 counts as annotating, while the command carries the number itself. The
    // state follows the request, so it changes even when the result is NoSocket.
    storeIsAnnotation(flag != 0);
    const ControlCommand command = ControlCommand::startOrStopAnnotation(flag);
    KCONSOLE("AnnotationCommand:startOrstop->{}", command.bytes.toStdString());
    // The command is a plain value and not an optional, so the result here is Sent or NoSocket,
    // never Refused.
    return send(socket, command);
}

CommandResult KelvraGlobal::setAnnotationColor(int32_t color, int32_t size,
                                               const std::shared_ptr<AsyncSocket>& socket) {
    return send(socket, ControlCommand::setAnnotationColor(color, size));
}

CommandResult KelvraGlobal::sendMsgAction(int32_t action, float x, float y,
                                          const std::shared_ptr<AsyncSocket>& socket) {
    // The coordinates are handed on as given; no scaling or clamping happens here.
    return send(socket, ControlCommand::sendMsgAction(action, x, y));
}

CommandResult KelvraGlobal::clearAnnotation(const std::shared_ptr<AsyncSocket>& socket) {
    return send(socket, ControlCommand::clearAnnotation());
}

CommandResult KelvraGlobal::inputKeyBoard(int64_t kind, int64_t length, const QString& content,
                                          const std::shared_ptr<AsyncSocket>& socket) {
    // The length goes on as the caller gave it and is not compared with the content here.
    const std::optional<ControlCommand> command =
        ControlCommand::inputKeyBoard(kind, length, content);
    if (socket && !command) KLOG_WARN("CONTENT: refused, the typed text holds a line break");
    return send(socket, command);
}

CommandResult KelvraGlobal::enterKeyCode(int16_t keyCode,
                                         const std::shared_ptr<AsyncSocket>& socket) {
    return send(socket, ControlCommand::enterKeyCode(keyCode));
}

// ---- Queue-driven channels ---------------------------------------------------------------------------

CommandResult KelvraGlobal::sendCommandToReceive(const QString& text) {
    // No ControlCommand checks this text: its bytes go out as they stand, so the caller has to
    // supply any line end or framing. Threads sending at once may interleave their writes and
    // reads, and as these reads all carry tag 0, the tag does not show which command a reply
    // belongs to.
    const std::shared_ptr<AsyncSocket> socket = slotValue(&Sockets::masterControl);
    if (!socket) return CommandResult::NoSocket;
    socket->writeData(text.toUtf8(), -1, 0);
    socket->readData(-1, 0);
    return CommandResult::Sent;
}

CommandResult KelvraGlobal::directCastSendCommandToReceive(const QString& text) {
    const std::shared_ptr<AsyncSocket> socket = slotValue(&Sockets::directCast);
    if (!socket) return CommandResult::NoSocket;
    // Here 51060 is the tag of the write and of the read below, not the port to connect to; -1
    // means no time-out.
    socket->writeData(text.toUtf8(), -1, 51060);
    socket->readData(-1, 51060);
    return CommandResult::Sent;
}

}  // namespace kelvra
