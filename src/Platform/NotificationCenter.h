#pragma once
// Named notifications inside the process. Observers are called synchronously, on the posting
// thread, in the order they registered; postOnMain hands the delivery to the main queue.
// An observer registered with a QObject owner is removed when that object is destroyed; one
// registered through observe() is removed when the returned token goes.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvra {

struct Notification {
    QString name;
    QVariant object;  // optional payload (invalid when none)
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    // Removes its observer when destroyed.
    class Token {
    public:
        Token() = default;
        // A moved-from token no longer removes the observer: the new one owns it.
        Token(Token&& other) noexcept;
        Token& operator=(Token&&) noexcept;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token();
        void reset();

    private:
        friend class NotificationCenter;
        Token(NotificationCenter* center, quint64 id) : center_(center), id_(id) {}
        NotificationCenter* center_ = nullptr;
        quint64 id_ = 0;
    };

    static NotificationCenter& defaultCenter();

    // Observes `name` for as long as `owner` lives (or until removeObserver(owner)).
    void addObserver(QObject* owner, const QString& name, Handler handler);
    // Observes `name` for as long as the token lives.
    [[nodiscard]] Token observe(const QString& name, Handler handler);
    // Removes every observation of `owner` (or only those of `name` when given).
    void removeObserver(QObject* owner, const QString& name = QString());

    // Delivers now, on this thread, to every observer of `name` in registration order.
    void post(const QString& name, const QVariant& object = QVariant());
    // Delivers on the main queue, without waiting.
    void postOnMain(const QString& name, const QVariant& object = QVariant());

    // Number of observers of `name` (tests).
    int observerCount(const QString& name) const;

private:
    struct Entry {
        quint64 id;
        QString name;
        bool hasOwner;
        QPointer<QObject> owner;
        std::shared_ptr<Handler> handler;
    };
    void removeId(quint64 id);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    quint64 nextId_ = 1;
};

}  // namespace kelvra
