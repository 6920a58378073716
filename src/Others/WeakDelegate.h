#pragma once
// Weak references from a control to its delegate.
//
// A delegate protocol derives from WeakDelegateTarget; a control keeps its delegate in a
// WeakDelegate<Protocol>. The control never owns the delegate, and once the delegate object is
// destroyed the control sees no delegate at all, so a field that loses the focus while its window
// is being torn down reports to nobody. The token goes away in the protocol's own destructor,
// which runs before the QObject/QWidget base of the delegate is destroyed (moc requires the
// QObject base to come first, so it is destroyed last) - children of the delegate widget that
// report during that teardown find no delegate.
#include <memory>

namespace kelvra {

class WeakDelegateTarget {
public:
    WeakDelegateTarget() : token_(std::make_shared<char>(0)) {}
    // A copy is a different delegate: it gets its own token.
    WeakDelegateTarget(const WeakDelegateTarget&) : token_(std::make_shared<char>(0)) {}
    WeakDelegateTarget& operator=(const WeakDelegateTarget&) { return *this; }
    virtual ~WeakDelegateTarget() = default;

    std::weak_ptr<char> delegateToken() const { return token_; }

private:
    std::shared_ptr<char> token_;
};

template <class Protocol>
class WeakDelegate {
public:
    void reset(Protocol* delegate) {
        pointer_ = delegate;
        token_ = delegate ? delegate->delegateToken() : std::weak_ptr<char>();
    }
    // The delegate, or nullptr when none was given or it has been destroyed since.
    Protocol* get() const { return token_.expired() ? nullptr : pointer_; }

private:
    Protocol* pointer_ = nullptr;
    std::weak_ptr<char> token_;
};

}  // namespace kelvra
