/*
 * Paints a synthetic desktop on an X display and can keep it changing at a steady rate. Two
 * textures are computed in memory and uploaded once as pixmaps; a step then only copies from them
 * to the root window, or fills the text cursor. Opening the display and drawing the first picture
 * happen on the caller's thread, so failure comes back as a return value. The drawing thread then
 * co-owns the scene and reports through atomics.
 */
#include "support/MovingPattern.h"
#include "support/ThreadCpuTime.h"

#include "support/XcbPainter.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <vector>

namespace kelvra::test {

namespace {

// The lambda advances the by-value seed, so the same size and seed give the same picture; adding
// or reordering a draw changes what follows it.
std::vector<uint8_t> makeTexture(int w, int h, uint32_t seed) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    auto rnd = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
            p[0] = uint8_t(120 + x * 100 / w), p[1] = uint8_t(60 + y * 120 / h),
            p[2] = uint8_t(40 + (x + y) % 64);
            p[3] = 255;
        }
    // At least two windows, otherwise one per 150000 pixels: 1920 x 1080 gives 2073600 / 150000 =
    // 13.
    const int windows = std::max(2, w * h / 150000);
    for (int win = 0; win < windows; ++win) {
        // At w = 1920 the width is 240 plus 0 to 479. Sizes below w and h, and offsets drawn below
        // the room left over, keep the loops inside the buffer.
        const int ww = std::min(w - 1, w / 8 + int(rnd() % uint32_t(std::max(1, w / 4))));
        const int wh = std::min(h - 1, h / 8 + int(rnd() % uint32_t(std::max(1, h / 3))));
        const int wx = int(rnd() % uint32_t(std::max(1, w - ww))),
                  wy = int(rnd() % uint32_t(std::max(1, h - wh)));
        const uint8_t shade = uint8_t(200 + rnd() % 55);
        for (int y = wy; y < wy + wh; ++y)
            for (int x = wx; x < wx + ww; ++x) {
                uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
                const bool titleBar = y < wy + 24;
                p[0] = titleBar ? 90 : shade, p[1] = titleBar ? 60 : shade,
                p[2] = titleBar ? 40 : shade;
                // Marks like text: lines repeat every 16 rows with 10 used, cells every 8 columns
                // with 7 used, and about a third of those pixels turn dark. Negative remainders
                // near the edges are excluded by the y and x tests.
                const int ly = (y - wy - 30) % 16, lx = (x - wx - 8) % 8;
                if (!titleBar && y > wy + 30 && x > wx + 8 && x < wx + ww - 8 && ly < 10 &&
                    lx < 7 && rnd() % 3 == 0)
                    p[0] = p[1] = p[2] = 30;
            }
    }
    return px;
}

struct Scene {
    XcbPainter painter;
    uint32_t background = 0, window = 0;
    int width = 0, height = 0, ww = 0, wh = 0;
    MovingPattern::Motion motion = MovingPattern::Motion::Window;
    int stepsPerBlink = 1;  // BlinkingCursor: steps the cursor stays shown, then hidden

    bool open(const std::string& display, int w, int h,
              MovingPattern::Motion m = MovingPattern::Motion::Window) {
        if (!painter.open(display)) return false;
        width = w, height = h, motion = m;
        const bool square = m == MovingPattern::Motion::SmallSquare;
        // On 1366 x 768 the window is 683 x 384. place() takes remainders by width - ww and height
        // - wh, so the screen must be larger than the window both ways.
        ww = square ? 64 : std::min(800, w / 2), wh = square ? 64 : std::min(600, h / 2);
        const auto bg = makeTexture(w, h, 2024);
        background = painter.createPixmap(w, h, bg.data());
        const auto fg = makeTexture(ww, wh, 7);
        window = painter.createPixmap(ww, wh, fg.data());
        painter.copyArea(background, painter.root(), 0, 0, 0, 0, w, h);
        painter.copyArea(window, painter.root(), 0, 0, 0, 0, ww, wh);
        painter.sync();
        return true;
    }
    // The window at step i: 12 pixels right and 7 down per step, wrapping.
    void place(int i) {
        if (motion == MovingPattern::Motion::BlinkingCursor) {
            // In the text of the window at the top left, drawn or taken away as its half period
            // starts.
            if (i % stepsPerBlink != 0) return;
            const int x = std::min(ww - 4, 120), y = std::min(wh - 30, 40);
            // With 15 steps per half period, step 15 gives 1 and draws the cursor; step 30 gives 2
            // and restores the window's own pixels.
            if ((i / stepsPerBlink) % 2 == 1)
                painter.fillRect(painter.root(), x, y, 2, 24, 0x101010);
            else
                painter.copyArea(window, painter.root(), x, y, x, y, 2, 24);
            painter.sync();
            return;
        }
        if (motion == MovingPattern::Motion::FullScreen) {
            // Pans with wrap-around: at width 1366, step 86 gives 1376 % 1366 = 10, so columns 10
            // to 1365 move to the left edge and columns 0 to 9 fill the right.
            const int shift = (i * 16) % width;
            painter.copyArea(background, painter.root(), shift, 0, 0, 0, width - shift, height);
            if (shift > 0)
                painter.copyArea(background, painter.root(), 0, 0, width - shift, 0, shift, height);
            painter.sync();
            return;
        }
        const int x = (i * 12) % (width - ww), y = (i * 7) % (height - wh);
        // The old position is recomputed, not stored, so steps must come one by one. The
        // background goes back there before the window is drawn, or it would erase part of the new
        // picture.
        const int px = ((i - 1) * 12) % (width - ww), py = ((i - 1) * 7) % (height - wh);
        if (i > 0) painter.copyArea(background, painter.root(), px, py, px, py, ww, wh);
        painter.copyArea(window, painter.root(), 0, 0, x, y, ww, wh);
        painter.sync();
    }
};

}  // namespace

bool MovingPattern::paintStill(const std::string& display, int width, int height) {
    Scene scene;
    return scene.open(display, width, height);
}

bool MovingPattern::start(const std::string& display, int width, int height, double rate,
                          Motion motion) {
    // Joins an earlier thread first: assigning to a joinable std::thread terminates the program,
    // and clearing stop_ sooner could let the old loop run on.
    stop();
    auto scene = std::make_shared<Scene>();
    if (!scene->open(display, width, height, motion)) return false;
    scene->stepsPerBlink = std::max(1, int(rate / 2));  // half a second shown, half hidden
    stop_ = false;
    frames_ = 0;
    thread_ = std::thread([this, scene, rate] {
        using Clock = std::chrono::steady_clock;
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
        auto next = Clock::now();
        for (int i = 1; !stop_; ++i) {
            scene->place(i);
            ++frames_;
            cpuMs_ = threadCpuMilliseconds();
            // Advancing the planned time, not the current one, keeps delays from adding up; after
            // a slow step the loop catches up without sleeping.
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
    return true;
}

// The loop tests the flag once per step, so the join can take about one period.
void MovingPattern::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

}  // namespace kelvra::test
