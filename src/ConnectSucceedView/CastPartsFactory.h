#pragma once
// The parts of a cast as the application makes them: the capture-session or display-stream video
// sender, the sound sender over AudioSession and the reverse-control client. It sits above the
// senders and the RTSP client, which know the parts only through Rtsp/CastSenders.h.
#include <memory>

#include "Rtsp/CastSenders.h"

namespace kelvra {

// The factory the application uses; one shared instance.
std::shared_ptr<CastPartsFactory> defaultCastPartsFactory();

}  // namespace kelvra
