#pragma once
// The receiver sends keys as Mac virtual key codes: positions on a standard US keyboard (0 is the
// A key, 36 Return, 49 Space, 123 to 126 the arrows). X servers on Linux number keys by position
// too: the kernel's input code plus 8 (the evdev key codes of Xorg, Xwayland and Xvfb). This table
// turns the one into the other; the X server's layout then decides which character a key types.
// Pure table; any thread.
#include <cstdint>
#include <optional>

namespace kelvra {

// The X key code at the position of Mac virtual key `macKey`; nothing for a key without one.
std::optional<uint8_t> x11KeycodeForMacKey(uint16_t macKey);

}  // namespace kelvra
