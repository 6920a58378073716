#pragma once
// The text framing of every message sent on a receiver's TCP port 8121, and the builders of the
// commands the application sends there.
//
//   WORD CR LF
//   FIELD_1 CR LF        zero or more fields
//   ...
//   CR LF                one empty line closes the message
//
// Text is UTF-8. Each message is one write carrying a tag (returned in the write-completion
// callback) and is followed by one read of whatever bytes arrive next. A field holding CR or LF
// would end the message early and slip in lines of its own, so such a message is refused: the
// builder returns nothing and nothing is sent.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace kelvra {

// What became of a command: sent (handed to the socket), not sent for want of a socket, or refused
// because a field would break the framing.
enum class CommandResult { Sent, NoSocket, Refused };

struct ControlCommand {
    static constexpr double kNoTimeout = -1;  // a time-out of "none"

    QByteArray bytes;
    long tag = 0;                      // write tag
    double writeTimeout = kNoTimeout;  // seconds
    double readTimeout = kNoTimeout;   // seconds, of the read that follows
    long readTag = 0;                  // tag of the read that follows

    // Frames `word` and `fields`; nothing when the word or a field holds CR or LF.
    static std::optional<ControlCommand> make(const QString& word, const QStringList& fields = {},
                                              long tag = 0, double writeTimeout = kNoTimeout,
                                              double readTimeout = kNoTimeout);
    // True when `text` can stand as one line (no CR, no LF).
    static bool isSafeField(const QString& text);

    // ---- The main control socket ----
    // "auth\r\nsdcard NUMBER WORD\r\n\r\n". Also refused when the number is not five digits
    // (10000-99999) or the word not seven lower-case ASCII letters.
    static std::optional<ControlCommand> auth(int64_t authNumber, const QString& accessWord);
    static bool isValidAuthNumber(int64_t authNumber);
    static bool isValidAccessWord(const QString& accessWord);
    // "GETPASSWORDCONFIG\r\nkelvra\r\n\r\n"
    static ControlCommand checkIfPaswExist();
    // "CHECKPASSWORD\r\nPASSWORD\r\n\r\n", write and read time-out 6.0 s.
    static std::optional<ControlCommand> checkPassword(const QString& password);
    // "sayByebye\r\nNAME\r\n\r\n"
    static std::optional<ControlCommand> sayByebye(const QString& clientName);
    // "sayHello\r\nNAME\r\n3\r\n\r\n"
    static std::optional<ControlCommand> sayHello(const QString& clientName);
    // "Openfile\r\nOpen PATH MIME\r\n\r\n": a file offered on the share server (PATH
    // percent-encoded, so it holds no space).
    static std::optional<ControlCommand> openFile(const QString& path, const QString& mimeType);

    // ---- The host preview's socket ----
    // "DRAW\r\nFLAG\r\n\r\n", tag 111 for a non-zero flag, 0 for 0.
    static ControlCommand startOrStopAnnotation(int32_t flag);
    // "PEN_STYLE\r\nCOLOUR\r\nSIZE\r\n\r\n", tag 222.
    static ControlCommand setAnnotationColor(int32_t color, int32_t size);
    // "PAINT_MSG\r\nACTION X Y\r\n\r\n", X and Y with six decimals and a dot whatever the locale; tag 333.
    static ControlCommand sendMsgAction(int32_t action, float x, float y);
    // "CLEAR\r\ntrue\r\n\r\n", tag 444.
    static ControlCommand clearAnnotation();
    // "CONTENT\r\nKIND\r\nLENGTH TEXT\r\n\r\n", tag 888.
    static std::optional<ControlCommand> inputKeyBoard(int64_t kind, int64_t length,
                                                       const QString& content);
    // "KEYEVENT\r\nCODE\r\n\r\n", tag 999.
    static ControlCommand enterKeyCode(int16_t keyCode);
};

// The command word of the password check.
inline const QString kCheckPasswordCommand = QStringLiteral("CHECKPASSWORD");

}  // namespace kelvra
