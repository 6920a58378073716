#pragma once
// The main queue: work posted to the Qt event loop of the GUI thread, in posting order.
#include "Platform/DispatchQueue.h"

namespace kelvra {

class MainQueue final : public DispatchQueue {
public:
    // The one main queue object, usable as a delegate queue. Needs a QCoreApplication.
    static std::shared_ptr<MainQueue> shared();

    // Shorthands for shared()->async / after.
    static void runAsync(Work work) { shared()->async(std::move(work)); }
    static void runAfter(double seconds, Work work) { shared()->after(seconds, std::move(work)); }
    static bool isMainThread();

    void async(Work work) override;
    void after(double seconds, Work work) override;
    const std::string& label() const override;
    QObject* context() const override;
    QThread* thread() const override;

private:
    MainQueue() = default;
};

}  // namespace kelvra
