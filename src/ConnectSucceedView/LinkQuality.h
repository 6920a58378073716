#pragma once
// The link-quality indicator of a connection: an ICMP echo to the receiver every 0.9 s (time-out
// 3.0 s), whose outcome picks the signal image of the connected view and of the casting view.
//
// The connected session makes one per connection with a handler that sets both signal images,
// calls runWithHostName() with the receiver's address on the ping queue at the start of the
// connection and stopPing() at its end. The
// pinger is made once; after it fails it is dropped and not made again, so the image keeps its
// last state for the rest of the connection. A connection that ends before runWithHostName() has
// run gets no pinger.
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Pinger.h"

namespace kelvra {

inline const QString kSignalRed = QStringLiteral("ic_signal_red");
inline const QString kSignalYellow = QStringLiteral("ic_signal_yellow");
inline const QString kSignalGreen = QStringLiteral("ic_signal_green");

enum class PingOutcome { Reply, Timeout, UnexpectedReply };

// The signal image for one echo: a reply above 100 ms red, below 50 ms green, else (50 to 100 ms
// inclusive) yellow; a time-out or an unexpected reply red.
QString signalImageName(PingOutcome outcome, double echoSeconds = 0);

class LinkQuality : public PingerDelegate, public std::enable_shared_from_this<LinkQuality> {
public:
    // Receives the name of the image to show; always called on the main queue.
    using ImageHandler = std::function<void(const QString& imageName)>;
    // Makes the pinger for a host. The default makes the ICMP pinger on the ping queue with a
    // time-out of 3.0 s and a period of 0.9 s.
    using PingerFactory =
        std::function<std::shared_ptr<Pinger>(const QString& host, std::weak_ptr<PingerDelegate>)>;

    static std::shared_ptr<LinkQuality> create(ImageHandler showImage, PingerFactory factory = {});

    // Makes and starts the pinger for `host` (the receiver's address) when none exists; when its
    // set-up fails, "failed to start ping" goes to the console and no echo is sent. Run it on the
    // ping queue.
    void runWithHostName(const QString& host);
    // Stops and drops the pinger when one exists, and ends the indicator: no pinger is made and,
    // once it has run on the main thread, no image is handed over after it. Callable from any
    // thread, any number of times.
    void stopPing();
    bool hasPinger() const;

    // PingerDelegate (any thread)
    void pingerDidFail(Pinger& pinger, const QString& error) override;
    void pingerDidSend(Pinger& pinger, const PingSummary& summary) override;
    void pingerDidFailToSend(Pinger& pinger, const PingSummary& summary,
                             const QString& error) override;
    void pingerDidReceiveReply(Pinger& pinger, const PingSummary& summary) override;
    void pingerDidReceiveUnexpectedReply(Pinger& pinger, const PingSummary& summary) override;
    void pingerDidTimeout(Pinger& pinger, const PingSummary& summary) override;

private:
    LinkQuality(ImageHandler showImage, PingerFactory factory);
    void show(const QString& imageName);
    std::shared_ptr<Pinger> takePinger();

    const ImageHandler showImage_;
    const PingerFactory factory_;
    mutable std::mutex mutex_;
    std::shared_ptr<Pinger> ping_;
    bool stopped_ = false;
};

}  // namespace kelvra
