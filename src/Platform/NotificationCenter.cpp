/*
 * Keeps all observers in one list in registration order, guarded by a mutex and told apart by
 * increasing ids. Posting collects the matching handlers under the lock but calls them with it
 * released, so a handler may use the center itself. Tokens and dying owners both end their
 * observation through removeId(), which does nothing for an id already gone.
 */
#include "Platform/NotificationCenter.h"

#include <algorithm>
#include <utility>

#include "Platform/MainQueue.h"

namespace kelvra {

NotificationCenter::Token::Token(Token&& other) noexcept
    : center_(std::exchange(other.center_, nullptr)), id_(std::exchange(other.id_, 0)) {}

NotificationCenter::Token& NotificationCenter::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        // Ends the observation this token held before it takes over the other one; otherwise the
        // old entry would stay in the list with no token to remove it.
        reset();
        center_ = other.center_;
        id_ = other.id_;
        other.center_ = nullptr;
        other.id_ = 0;
    }
    return *this;
}

NotificationCenter::Token::~Token() { reset(); }

void NotificationCenter::Token::reset() {
    // Ids start at 1, so 0 marks a token that holds nothing, and a second reset() has no effect.
    if (center_ && id_) center_->removeId(id_);
    center_ = nullptr;
    id_ = 0;
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center =
        new NotificationCenter();  // lives to the end of the process
    return *center;
}

void NotificationCenter::addObserver(QObject* owner, const QString& name, Handler handler) {
    if (!owner) return;
    quint64 id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = nextId_++;
        // The separate owner flag is needed because the QPointer turns null when the owner dies:
        // only the flag then tells a dead owner from an observer that had none.
        entries_.push_back({id, name, true, QPointer<QObject>(owner),
                            std::make_shared<Handler>(std::move(handler))});
    }
    // Drop the entry as soon as the owner dies, so the list does not grow with dead observers.
    QObject::connect(owner, &QObject::destroyed, [this, id] { removeId(id); });
}

NotificationCenter::Token NotificationCenter::observe(const QString& name, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    const quint64 id = nextId_++;
    entries_.push_back(
        {id, name, false, QPointer<QObject>(), std::make_shared<Handler>(std::move(handler))});
    return Token(this, id);
}

void NotificationCenter::removeObserver(QObject* owner, const QString& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) {
                                      return e.hasOwner && e.owner == owner &&
                                             (name.isEmpty() || e.name == name);
                                  }),
                   entries_.end());
}

void NotificationCenter::removeId(quint64 id) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [id](const Entry& e) { return e.id == id; }),
                   entries_.end());
}

void NotificationCenter::post(const QString& name, const QVariant& object) {
    // Deliver from a snapshot, so handlers may add or remove observers; an observer removed by an
    // earlier handler of the same post is skipped.
    std::vector<std::pair<quint64, std::shared_ptr<Handler>>> targets;
    {
        // Observers added by a handler miss this post and get the next one. The shared pointer
        // keeps a handler alive while it runs, even if it removes its own entry.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : entries_)
            if (e.name == name && (!e.hasOwner || e.owner)) targets.emplace_back(e.id, e.handler);
    }
    const Notification note{name, object};
    for (auto& [id, handler] : targets) {
        bool stillThere;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stillThere = std::any_of(entries_.begin(), entries_.end(), [id = id](const Entry& e) {
                return e.id == id && (!e.hasOwner || e.owner);
            });
        }
        if (stillThere) (*handler)(note);
    }
}

void NotificationCenter::postOnMain(const QString& name, const QVariant& object) {
    // Name and payload are captured by value, since the caller's references may be gone by the
    // time the main queue delivers.
    MainQueue::runAsync([this, name, object] { post(name, object); });
}

int NotificationCenter::observerCount(const QString& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        // Entries whose owner has died are left out, even if they are still in the list.
        return e.name == name && (!e.hasOwner || e.owner);
    }));
}

}  // namespace kelvra
