#pragma once
// The key code that gives `keysym` on the X server of `conn` (0 where no key gives it), for tests
// that type through the server.
//
// Any thread, with its own connection.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

namespace kelvra::test {

inline uint8_t keycodeFor(xcb_connection_t* conn, uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    auto* map = xcb_get_keyboard_mapping_reply(
        conn,
        xcb_get_keyboard_mapping(conn, setup->min_keycode,
                                 setup->max_keycode - setup->min_keycode + 1),
        nullptr);
    uint8_t found = 0;
    if (map) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        const int per = map->keysyms_per_keycode;
        for (int k = 0; !found && k <= setup->max_keycode - setup->min_keycode; ++k)
            for (int i = 0; i < per; ++i)
                if (syms[k * per + i] == keysym) {
                    found = uint8_t(setup->min_keycode + k);
                    break;
                }
    }
    std::free(map);
    return found;
}

}  // namespace kelvra::test
