#pragma once
// The version 1 preview's snapshot poll: about every 200 ms the receiver is asked for a picture of
// its screen ("getScreenCap" to its UDP 48689), the JPEG that comes back in pieces is gathered
// (ScreenCapAssembler), and every complete, valid picture goes to the preview delegate.
//
// The poll uses a UDP socket of its own on a free port the system picks: the receiver answers the
// port the request came from. The search's socket (Discovery/SearchSocket.h) keeps port 48689 for
// itself, since two sockets bound to one UDP port on Linux take each other's datagrams, and the
// stream of picture pieces stays apart from the search replies. Only datagrams from the
// receiver's address are looked at.
//
// Threads: the pacing runs on the loader's worker (cast_thread); the request, the replies, the
// gathering and onImageCaptured run on the main thread. initwith, setPreviewDelegate, start and
// stop are called on the main thread; stop returns once the worker ended. Replies that arrive when
// the loader does not run are ignored. A loader is started once and not reused.
#include <QByteArray>
#include <QString>

#include <memory>

#include "HostPreview/CastThread.h"
#include "HostPreview/ScreenCapChunks.h"
#include "Platform/AsyncUdpSocket.h"

namespace kelvra {

class ImageLoaderDelegate {
public:
    virtual ~ImageLoaderDelegate() = default;
    // A complete picture (JPEG bytes), on the main thread.
    virtual void onImageCaptured(QByteArray jpeg) = 0;
};

class ImageLoader : public cast_thread,
                    public AsyncUdpSocketDelegate,
                    public std::enable_shared_from_this<ImageLoader> {
public:
    static constexpr int kIntervalMs = 200;
    static constexpr long kSendTag = 9;

    // A loader for the receiver at `ipAddress` (IPv4 text); its socket is made at once.
    static std::shared_ptr<ImageLoader> initwith(const QString& ipAddress);
    ~ImageLoader() override;

    void setPreviewDelegate(std::weak_ptr<ImageLoaderDelegate> delegate);

    // The loader's own UDP port (0 when the socket could not be made).
    quint16 localPort() const;

    // AsyncUdpSocketDelegate (main thread).
    void didReceive(AsyncUdpSocket& socket, const QByteArray& data, const QString& host,
                    quint16 port) override;

protected:
    void run() override;

private:
    explicit ImageLoader(const QString& ipAddress);
    // Sends one request (main thread).
    void getImage();

    const QString mIPAddress_;
    std::shared_ptr<AsyncUdpSocket> udpSocket_;
    bool receiving_ = false;
    ScreenCapAssembler assembler_;
    std::weak_ptr<ImageLoaderDelegate> delegate_;
};

}  // namespace kelvra
