// Casts a private 1920x1080 Xvfb showing a moving pattern to a loopback receiver, 10 s per case
// after 2 s of warm-up (the connection set-up, the first key frame and the large frame that
// follows it on a slow link stay out of the figures; the max column covers the whole window),
// with the sender (main thread, capture queue, encoder) pinned to one processor, or two for the
// two-core cases; the receiver, the pattern's drawing thread and the X server run elsewhere, as
// they would on other machines.
//
// Prints per case: delivered frames per second (coded frames whose last byte reached the
// receiver), capture-to-last-byte latency p50/p95/p99 in ms, the sender's CPU time (not wall
// time: the machine may be loaded) per frame sent and per second (% of one core), the bytes per
// second that reached the receiver, and frames dropped at the source (the connection busy: a
// write still queued, or earlier frames still held by the system; or a tick the loop fell behind
// on), and the load average (1 minute) at the end of the case. A second line per case gives where
// the latency goes (p50/p99 of grab and conversion, the wait for the encoder, the encode, and from
// the encode's end to the receiver), the drops by cause (connection busy, loop late) and the
// encoder's threads at the end with the number of changes between one and two.
//
// Cases, for each sender: a still screen, a small moving square, a moving window and the whole
// screen moving at 20 fps; the whole screen at 60 fps requested (through the receiver's encoder
// settings) on one, two and four cores (on four also with the encoder's two threads at most, as
// before, and ffmpeg grabbing and encoding the same screen with libx264 ultrafast zerolatency at
// the same rate, for comparison: its fps and CPU per frame); GStreamer's test source, 1920x1080
// at 60 fps with nearly every pixel changing every picture, on two cores, in three cases side by
// side (the filter "GStreamer source" runs them): "PipeWire node", read from a PipeWire node by
// the senders' PipeWire capture as under a Wayland session (the size as the stream's format says
// it, and the node's own rate over the second before, after the row), "X11 display", the same
// pictures shown full screen on the X display (a GStreamer window, checked to cover the screen
// and move) and cast from there, and "gst x264enc peer", GStreamer's pipewiresrc, videoconvert
// and x264enc ultrafast zerolatency at the ffmpeg peer's rate reading the same node, for
// comparison (its fps and CPU per frame). The node is the one KELVRA_BENCH_PIPEWIRE_NODE names on
// the user's PipeWire (the socket PIPEWIRE_REMOTE names, else "pipewire-0" in
// PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR), which another consumer may read beside the bench, and
// which the X11 case shows through pipewiresrc; without it, each case starts GStreamer's test
// source as a node of its own process on a private PipeWire. Those GStreamer processes, PipeWire
// and the X server are not the sender's and are not counted; the cases are skipped, with the
// reason, when PipeWire, WirePlumber or GStreamer's tools are missing. The window at 60 fps;
// light content at 60 fps on two cores, a small moving square and a still slide with a blinking
// text cursor, over loopback and over a 20 ms, 50 Mbit/s link, each with a third line giving the
// delivered fps, the kB received and the encoder's rate second by second (a receiver that keeps
// up must not lower the rate); 20 fps to a receiver reading 2 Mbit/s with a 16 KB receive buffer;
// the same with the system's receive buffer; then 20 and 60 fps over
// an emulated link (EmulatedLink: a round trip and a rate limit between two network namespaces,
// root only) of 20 ms and 60 ms round trip at 50 Mbit/s, and 20 ms at 8 Mbit/s, on the two cores
// the sender's two encoder threads use, under a loss-based TCP congestion control (cubic, as a
// stock Debian system has, or reno where the host does not let a namespace choose cubic), and the
// 20 ms, 50 Mbit/s cases once more under BBR. The link's thread is not counted in the sender's
// CPU time. Cases marked "earlier way" run the capture loop as it was
// before skip pictures, two-core encoding, conversion of the changed parts, our own conversion
// and the two stages (every repeat converted and encoded, one encoder thread, every new picture
// converted whole by libswscale, one picture at a time from grab to send), for comparison in the
// same run; "no overlap" runs one picture at a time with everything else; "1 encoder thread" and
// "2 encoder threads" fix the encoder's threads where the sender otherwise adds a second one only
// while one cannot keep up. Each slow-receiver and link case runs twice more, for comparison in
// the same run: as "fixed rate", the encoder keeping its configured rate where it otherwise
// follows a receiver that reads slower; and as "unsent bytes only", also with the configured
// rate, the connection counting as busy only while the system holds unsent bytes, not also while
// the receiver holds more than it reads in the latency budget. The second line of each case
// gives the encoder's average rate over the window (sampled every 100 ms) and its changes; the
// slow-receiver rows print their p99 limit. After the rows, the targets beside their figures
// (medians over the rounds, with each round's load): 1080p at 60 fps requested on two cores at
// least 57 fps delivered with p99 at most 35 ms, at 20 fps on two cores no more CPU per frame
// than with one encoder thread in the same run, and GStreamer's source from the PipeWire node at
// least 57 fps at no more than 1.15 times the CPU per frame of the same content on X11.
// Usage: bench_cast_video [seconds per case, default 10] [sender: display|capture|both, default both]
//                         [cpu to pin to, default the last allowed]
//                         [case name filter: runs the cases whose name contains a part of it;
//                          parts are separated by '|'; a part "=name" matches that name only]
//                         [rounds, default 1: with more, the cases run in turn that many times
//                          and the medians per case follow]
#include "Global/RuntimeConfig.h"
#include "Mirror/VideoDisplaySession.h"
#include "Mirror/VideoSession.h"
#include "Platform/H264Encoder.h"
#include "Platform/NotificationCenter.h"
#include "Platform/PipeWireCapture.h"
#include "Platform/ScreenStream.h"
#include "Rtsp/CastPorts.h"
#include "EmulatedLink.h"
#include "support/TestUtil.h"
#include "support/MirrorVideoSink.h"
#include "support/MovingPattern.h"
#include "support/PrivatePipeWire.h"
#include "support/PrivateXvfb.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QVariantMap>

#include <fcntl.h>
#include <xcb/xcb.h>
#include <signal.h>
#include <sys/wait.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

double processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

void setThreadAffinity(const cpu_set_t& set) {
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Whether `name` contains one of the '|'-separated parts of `filter` (an empty filter: any name);
// a part that starts with '=' matches the whole name only.
bool matches(const std::string& name, const std::string& filter) {
    if (filter.empty()) return true;
    size_t from = 0;
    while (true) {
        const size_t bar = filter.find('|', from);
        const std::string part = filter.substr(from, bar == std::string::npos ? bar : bar - from);
        if (part.size() > 1 && part[0] == '=' && name == part.substr(1)) return true;
        if (!part.empty() && part[0] != '=' && name.find(part) != std::string::npos) return true;
        if (bar == std::string::npos) return false;
        from = bar + 1;
    }
}

double loadAverage1() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

std::string loadAverage() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
    return text;
}

void runFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

using Motion = test::MovingPattern::Motion;

// Where the pictures come from.
enum class Feed {
    Pattern,       // the bench's moving pattern on the X display (MovingPattern)
    PipeWireNode,  // a PipeWire node, read by the senders' PipeWire capture (GstContent)
    GstOnX11,      // the same GStreamer content shown full screen on the X display
    GstPeer,       // not the sender: GStreamer reads the node and encodes it (runGstPeer)
};

struct Case {
    const char* name;
    int fps;
    int64_t receiverBytesPerSecond = 0;  // 0: as fast as it comes
    int receiveBuffer = 0;               // 0: the system's
    int roundTripMs = 0;                 // > 0: over an emulated link instead of loopback
    double megabitsPerSecond = 0;        // the link's rate
    std::optional<Motion> motion = Motion::Window;  // none: a still screen
    int cores = 1;                                  // processors the sender may use
    bool earlierWay = false;  // the capture loop as it was before skip pictures
    bool overlap = true;      // the next picture is grabbed and converted during the encode
    // Over a link: the TCP congestion control (none: the link's default, see EmulatedLink).
    const char* congestionControl = nullptr;
    int encoderThreads = 0;  // 0: as the sender decides
    // Only the bytes the system has not sent count toward a busy connection, as before the
    // receiver's unread bytes counted too (and the encoder keeps its configured rate).
    bool unsentOnly = false;
    // The encoder keeps its configured rate, as before it followed a slow receiver.
    bool fixedRate = false;
    // Not the sender: ffmpeg grabs and encodes the same screen (runFfmpegPeer).
    bool ffmpegPeer = false;
    // Light content: a third line gives the delivered fps and the encoder's rate second by
    // second.
    bool overTime = false;
    Feed feed = Feed::Pattern;
};

// The cases of GStreamer's content: from a PipeWire node, and the same shown on the X display.
constexpr const char* kGstPipeWire = "GStreamer source, 60 fps, 2 cores, PipeWire node";
constexpr const char* kGstX11 = "GStreamer source, 60 fps, 2 cores, X11 display";
constexpr const char* kGstPeer = "GStreamer source, 60 fps, 2 cores, gst x264enc peer";

// The latency limit of the slow-receiver cases, ms (p99).
constexpr double kSlowReceiverP99Limit = 250;

struct Result {
    double deliveredFps = 0;
    double p50 = 0, p95 = 0, p99 = 0, max = 0;
    double cpuPerFrame = 0;
    double cpuPercent = 0;  // of one core
    double bytesPerSecond = 0;
    uint64_t sent = 0, dropped = 0, grabbed = 0;
    uint64_t droppedBusy = 0, droppedLate = 0;  // of `dropped`
    double load = 0;                            // 1-minute load average at the end
    int encoderThreads = 0;                     // at the end of the case
    uint64_t encoderThreadChanges = 0;
    double meanKB = 0;
    double meanKbitPerSecond = 0;  // the encoder's average rate over the window, sampled
    uint64_t rateChanges = 0;      // in the window
    // Where the latency goes, p50 and p99 of each step: grab and conversion, the wait for the
    // encoder, the encode, and from the encode's end to the receiver (the write, the link).
    double stage50[4] = {0, 0, 0, 0}, stage99[4] = {0, 0, 0, 0};
    std::vector<double> fpsBySecond, kbitBySecond, kBBySecond;  // overTime cases, over the window
    long linkDropped = 0;           // packets the emulated link's queue dropped
    std::string congestionControl;  // over a link
    std::string note;               // said after the row
    std::string error;
};

// The CPU time of process `pid` so far (all its threads), ms; -1 when it cannot be read.
double processCpuMs(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* after = read ? std::strrchr(line, ')') : nullptr;
    unsigned long utime = 0, stime = 0;
    // After the name: state, then fields 4 to 13, then utime and stime (fields 14 and 15).
    if (!after || std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                              &utime, &stime) != 2)
        return -1;
    return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The frames ffmpeg reported so far in its progress file (-1: none yet).
long ffmpegFrames(const std::string& progressFile) {
    FILE* f = std::fopen(progressFile.c_str(), "r");
    if (!f) return -1;
    long frames = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        long n = 0;
        if (std::sscanf(line, "frame=%ld", &n) == 1) frames = n;
    }
    std::fclose(f);
    return frames;
}

// The words of `line`, split at spaces.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    for (size_t from = 0; from < line.size();) {
        const size_t space = std::min(line.find(' ', from), line.size());
        if (space > from) out.push_back(line.substr(from, space - from));
        from = space + 1;
    }
    return out;
}

// A comparison peer: `argv` as a process of its own (with `environment` when not empty, else the
// bench's) on the sender's processors (the child inherits the calling thread's affinity), and
// `frames` telling how many frames it has made so far (-1: none yet). Its frames a second and CPU
// time per frame over the window, after the same warm-up as the sender's; ended with SIGINT.
// `what` names it in the error.
void runPeer(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::function<long()>& frames, const char* what, double seconds, Result& r) {
    // Prepared before the fork: the child calls nothing that allocates.
    std::vector<char*> args, env;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        if (environment.empty())
            ::execvp(args[0], args.data());
        else
            ::execvpe(args[0], args.data(), env.data());
        ::_exit(127);
    }
    if (pid < 0) {
        r.error = std::string("cannot start ") + args[0];
        return;
    }
    runFor(2.0);
    // A loaded machine may take longer to start it.
    for (int i = 0; i < 50 && frames() < 0; ++i) runFor(0.1);
    const long frames0 = frames();
    const double cpu0 = processCpuMs(pid);
    const auto start = Clock::now();
    runFor(seconds);
    const long frames1 = frames();
    const double cpu1 = processCpuMs(pid);
    const double span = std::chrono::duration<double>(Clock::now() - start).count();
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (frames0 < 0 || frames1 <= frames0 || cpu0 < 0 || cpu1 < 0) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "%s gave no frames (frames %ld then %ld, exit status %d; is it installed, "
                      "%s?)",
                      args[0], frames0, frames1, status, what);
        r.error = text;
        return;
    }
    const double n = double(frames1 - frames0);
    r.deliveredFps = n / span;
    r.cpuPerFrame = (cpu1 - cpu0) / n;
    r.cpuPercent = (cpu1 - cpu0) / (span * 10.0);
    r.sent = uint64_t(n);
    r.load = loadAverage1();
}

// A temporary file for a peer's output, removed with the object.
struct TemporaryFile {
    TemporaryFile() {
        char name[] = "/tmp/cast_video_peer_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) return;
        ::close(fd);
        path = name;
    }
    ~TemporaryFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
    std::string path;
};

// The encoder's rate of the comparison peers: the display-stream sender's for 1080p.
constexpr int kPeerBitRate = 3355443;

// The ffmpeg peer: grabbing the same screen (x11grab) and encoding it with libx264, preset
// ultrafast, tune zerolatency, at the display-stream sender's rate for 1080p and the case's frame
// rate.
void runFfmpegPeer(const std::string& display, const Case& c, double seconds, Result& r) {
    TemporaryFile progress;
    if (progress.path.empty()) {
        r.error = "no temporary file for ffmpeg's progress";
        return;
    }
    char command[512];
    std::snprintf(command, sizeof command,
                  "ffmpeg -nostdin -hide_banner -loglevel error -progress %s -f x11grab -framerate "
                  "%d -video_size %dx%d -draw_mouse 0 -i %s -c:v libx264 -preset ultrafast -tune "
                  "zerolatency -b:v %d -maxrate 8388608 -bufsize 8388608 -f null -",
                  progress.path.c_str(), c.fps, kWidth, kHeight, display.c_str(), kPeerBitRate);
    const std::vector<std::string> argv = words(command);
    const auto frames = [&] { return ffmpegFrames(progress.path); };
    runPeer(argv, {}, frames, "with x11grab and libx264", seconds, r);
}

// GStreamer's videotestsrc properties of the PipeWire cases' content: a zone plate whose rings
// move every picture, so that nearly every pixel (97 %) changes every picture, coded at about
// the size of the moving pattern's full-screen frames. (A field of all colours panned sideways
// changes every pixel too, but codes to about 1 kB a frame, much smaller than a real screen's.)
const QStringList kGstPattern = {"pattern=zone-plate", "kx2=20", "ky2=20", "kt=7"};

// The GStreamer content of the PipeWire cases: a node given by its id on the user's PipeWire
// (KELVRA_BENCH_PIPEWIRE_NODE; another consumer of it may run beside the bench), or else a
// private PipeWire where each case starts GStreamer's test source as a node of its own process
// (1920x1080 BGRx at 60 pictures a second). Those processes are not the sender's: not counted.
struct GstContent {
    uint32_t givenNode = 0;
    QString givenSocket;  // the user's PipeWire
    std::unique_ptr<test::PrivatePipeWire> pipewire;
    std::string unavailable;  // why the cases cannot run; empty when they can

    // The environment of the GStreamer processes (the private PipeWire's, or the bench's).
    QProcessEnvironment environment() const {
        return pipewire ? pipewire->environment() : QProcessEnvironment::systemEnvironment();
    }
    int connectRemote() const {
        return pipewire ? pipewire->connectRemote()
                        : test::PrivatePipeWire::connectSocket(givenSocket);
    }
    // The node to read: the given one, or a new test source on the private PipeWire (0: none).
    uint32_t node() {
        if (givenNode) return givenNode;
        return pipewire->startTestSource(kGstPattern, kWidth, kHeight, 60, "kelvra-bench-screen");
    }
    void stopSources() {
        if (pipewire) pipewire->stopSources();
    }
    // The content as a GStreamer source of BGRx pictures of the screen's size: the given node
    // read and scaled, or the test source itself. The node's buffers are copied at once: a
    // window keeps its last picture, and a producer short of buffers stops for every consumer.
    QStringList sourceDescription(uint32_t node) const {
        const QString size = QString("width=%1,height=%2").arg(kWidth).arg(kHeight);
        if (givenNode)
            return QString(
                       "pipewiresrc path=%1 always-copy=true ! videoconvert ! videoscale ! "
                       "video/x-raw,format=BGRx,%2")
                .arg(node)
                .arg(size)
                .split(' ');
        return QStringList{"videotestsrc", "is-live=true"} + kGstPattern +
               QStringList{"!", "video/x-raw,format=BGRx,framerate=60/1," + size};
    }
};

// The socket of the user's PipeWire, where its clients find it: PIPEWIRE_REMOTE (a path, or a
// name in the runtime folder), else "pipewire-0" in PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR.
QString userPipeWireSocket() {
    const QString remote = qEnvironmentVariable("PIPEWIRE_REMOTE", "pipewire-0");
    if (remote.startsWith('/')) return remote;
    const QString dir =
        qEnvironmentVariable("PIPEWIRE_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR"));
    return dir + "/" + remote;
}

// Whether GStreamer has the element `name`.
bool gstElementExists(const char* name) {
    QProcess inspect;
    inspect.setStandardOutputFile(QProcess::nullDevice());
    inspect.setStandardErrorFile(QProcess::nullDevice());
    inspect.start("gst-inspect-1.0", {name});
    return inspect.waitForFinished(10000) && inspect.exitStatus() == QProcess::NormalExit &&
           inspect.exitCode() == 0;
}

std::vector<std::string> toStrings(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& s : list) out.push_back(s.toStdString());
    return out;
}

// The GStreamer peer: pipewiresrc reading the node, converted and encoded by x264enc, preset
// ultrafast, tune zerolatency, at the ffmpeg peer's rate, into a file; its frames counted on
// their access unit delimiters there.
void runGstPeer(const GstContent& content, uint32_t node, double seconds, Result& r) {
    TemporaryFile output;
    if (output.path.empty()) {
        r.error = "no temporary file for GStreamer's output";
        return;
    }
    // An access unit delimiter starts 00 00 00 01 09 (coded data never holds three zero bytes in
    // a row: the encoder escapes them).
    const auto frames = [&]() -> long {
        FILE* f = std::fopen(output.path.c_str(), "rb");
        if (!f) return -1;
        long n = 0;
        uint64_t last = ~uint64_t(0);
        unsigned char data[65536];
        for (size_t got; (got = std::fread(data, 1, sizeof data, f)) > 0;)
            for (size_t i = 0; i < got; ++i) {
                last = ((last << 8) | data[i]) & 0xffffffffffu;
                if (last == 0x0000000109u) ++n;
            }
        std::fclose(f);
        return n > 0 ? n : -1;
    };
    char command[512];
    std::snprintf(command, sizeof command,
                  "gst-launch-1.0 -q pipewiresrc path=%u ! videoconvert ! x264enc "
                  "speed-preset=ultrafast tune=zerolatency aud=true bitrate=%d ! filesink "
                  "buffer-mode=unbuffered location=%s",
                  unsigned(node), kPeerBitRate / 1024, output.path.c_str());
    const std::vector<std::string> argv = words(command);
    runPeer(argv,
            content.pipewire ? toStrings(content.environment().toStringList())
                             : std::vector<std::string>{},
            frames, "with pipewiresrc and x264enc", seconds, r);
    r.note = "(node " + std::to_string(node) + ")";
}

// Waits until a viewable window covers the whole screen of `display` and its middle row changes
// between two looks 50 ms apart; an error text after `timeoutMs`, else empty.
std::string waitForMovingFullScreenWindow(const std::string& display, int timeoutMs) {
    xcb_connection_t* xcb = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(xcb)) {
        xcb_disconnect(xcb);
        return "cannot open the X display";
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data->root;
    const auto covered = [&] {
        bool found = false;
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(xcb, xcb_query_tree(xcb, root), nullptr);
        if (!tree) return false;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(
                xcb, xcb_get_window_attributes(xcb, children[i]), nullptr);
            xcb_get_geometry_reply_t* g =
                xcb_get_geometry_reply(xcb, xcb_get_geometry(xcb, children[i]), nullptr);
            found = a && g && a->map_state == XCB_MAP_STATE_VIEWABLE && g->x <= 0 && g->y <= 0 &&
                    g->x + g->width >= kWidth && g->y + g->height >= kHeight;
            std::free(a);
            std::free(g);
        }
        std::free(tree);
        return found;
    };
    const auto middleRow = [&] {
        std::string row;
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            xcb,
            xcb_get_image(xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, kHeight / 2, kWidth, 1, ~0u),
            nullptr);
        if (image)
            row.assign(reinterpret_cast<const char*>(xcb_get_image_data(image)),
                       size_t(xcb_get_image_data_length(image)));
        std::free(image);
        return row;
    };
    std::string error = "no window covers the screen";
    for (const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs); Clock::now() < end;
         runFor(0.05)) {
        if (!covered()) continue;
        error = "the window covering the screen does not move";
        const std::string before = middleRow();
        runFor(0.05);
        if (!before.empty() && middleRow() != before) {
            error.clear();
            break;
        }
    }
    xcb_disconnect(xcb);
    return error;
}

Result runCase(const std::string& display, bool captureSessionSender, const Case& c, double seconds,
               const cpu_set_t& senderCpu, const cpu_set_t& otherCpus, GstContent& content) {
    // Receiver, pattern and link on the other processors.
    setThreadAffinity(otherCpus);
    Result r;
    bench::EmulatedLink link;
    bench::EmulatedLink::Shape shape;
    shape.roundTripMs = c.roundTripMs;
    shape.megabitsPerSecond = c.megabitsPerSecond;
    shape.queueMs = 50;
    if (c.congestionControl) shape.congestionControl = c.congestionControl;
    if (c.roundTripMs > 0 && !link.start(shape)) {
        r.error = link.error();
        return r;
    }
    r.congestionControl = link.congestionControl();
    test::MirrorVideoSink::Options options;
    options.bytesPerSecond = c.receiverBytesPerSecond;
    options.receiveBuffer = c.receiveBuffer;
    options.keepPayloads = false;
    std::unique_ptr<test::MirrorVideoSink> sinkHolder;
    if (c.roundTripMs > 0) {
        const bench::EmulatedLink::Scope in = link.enterReceiver();  // its socket lives there
        options.bindAddress = 0x0a4d0002;                            // 10.77.0.2
        sinkHolder = std::make_unique<test::MirrorVideoSink>(options);
    } else {
        sinkHolder = std::make_unique<test::MirrorVideoSink>(options);
    }
    test::MirrorVideoSink& sink = *sinkHolder;
    test::MovingPattern pattern;
    if (c.feed == Feed::Pattern && c.motion)
        pattern.start(display, kWidth, kHeight, c.fps >= 60 ? 120 : 60, *c.motion);
    else if (c.feed == Feed::Pattern)
        pattern.paintStill(display, kWidth, kHeight);
    // The GStreamer content, its processes on the other processors; all of it ends with the case
    // (after the sender).
    struct FeedScope {
        GstContent& content;
        std::unique_ptr<QProcess> shown;  // GStreamer showing the content on the X display
        bool wayland = false;
        ~FeedScope() {
            if (wayland) {
                ScreenStream::setCurrent(nullptr);
                qunsetenv("XDG_SESSION_TYPE");
            }
            if (shown) {
                shown->terminate();
                if (!shown->waitForFinished(3000)) {
                    shown->kill();
                    shown->waitForFinished(3000);
                }
            }
            content.stopSources();
        }
    } feed{content, nullptr};
    uint32_t node = 0;
    std::shared_ptr<ScreenStream> stream;
    double nodeRate = 0;  // pictures a second
    if (c.feed != Feed::Pattern) {
        if (!content.unavailable.empty()) {
            r.error = content.unavailable;
            return r;
        }
        if (c.feed != Feed::GstOnX11 || content.givenNode) {
            node = content.node();
            if (!node) {
                r.error = "GStreamer's test source does not show on the private PipeWire";
                return r;
            }
        }
    }
    if (c.feed == Feed::GstOnX11) {
        feed.shown = std::make_unique<QProcess>();
        feed.shown->setProcessEnvironment(content.environment());
        feed.shown->setStandardOutputFile(QProcess::nullDevice());
        feed.shown->setStandardErrorFile(QProcess::nullDevice());
        feed.shown->start("gst-launch-1.0",
                          QStringList{"-q"} + content.sourceDescription(node) +
                              QStringList{"!", "videoconvert", "!", "ximagesink",
                                          QString::fromStdString("display=" + display)});
        const std::string error = waitForMovingFullScreenWindow(display, 15000);
        if (!error.empty()) {
            r.error = "GStreamer's picture on the X display: " + error;
            return r;
        }
        r.note = "(GStreamer's window covers the screen and moves)";
    }
    setThreadAffinity(senderCpu);
    if (c.feed == Feed::PipeWireNode) {
        const int remote = content.connectRemote();
        if (remote < 0) {
            r.error = "cannot connect to PipeWire";
            return r;
        }
        // The size as the stream's format tells it (a portal reports it with the node), and the
        // node's rate over a second, read by a capture of our own before the sender's; the
        // connection it makes, and its thread, stay for the sender's.
        stream = std::make_shared<ScreenStream>(remote, node, 0, 0);
        {
            PipeWireCapture probe(stream);
            if (!probe.open() || !test::pumpUntil([&] { return stream->width() > 0; }, 15000)) {
                r.error = "the node's stream gives no format";
                return r;
            }
            runFor(1.0);  // past the stream's start (and the source catching up after it)
            const uint64_t pictures0 = probe.picturesReceived();
            const auto start = Clock::now();
            runFor(1.0);
            nodeRate = double(probe.picturesReceived() - pictures0) /
                       std::chrono::duration<double>(Clock::now() - start).count();
        }
        qputenv("XDG_SESSION_TYPE", "wayland");
        feed.wayland = true;
        ScreenStream::setCurrent(stream);
    }
    setThreadAffinity(senderCpu);
    if (c.ffmpegPeer) {
        runFfmpegPeer(display, c, seconds, r);
        pattern.stop();
        return r;
    }
    if (c.feed == Feed::GstPeer) {
        runGstPeer(content, node, seconds, r);
        return r;
    }
    // Over the link, the sender's connection is made in the sender's namespace.
    std::optional<bench::EmulatedLink::Scope> senderSide;
    if (c.roundTripMs > 0) senderSide.emplace(link.enterSender());

    CastPorts ports;
    ports.video = sink.port();
    test::changeConfig([&](RuntimeConfig& c) { c.cast = ports; });
    Device d;
    d.setMHostIp(c.roundTripMs > 0 ? QString::fromLatin1(bench::EmulatedLink::kReceiverAddress)
                                   : QStringLiteral("127.0.0.1"));
    std::shared_ptr<VideoStreamSender> sender;
    if (captureSessionSender)
        sender = VideoSession::create(makeDevice(d));
    else
        sender = VideoDisplaySession::create(makeDevice(d));
    VideoStreamSender::PipelineOptions pipeline;
    if (c.earlierWay) {
        pipeline.skipRepeats = false;
        pipeline.threads = 1;
        pipeline.changedPartsOnly = false;
        pipeline.libswscaleOnly = true;
    }
    pipeline.overlap = c.overlap && !c.earlierWay;
    pipeline.receiverBacklog = !c.unsentOnly;
    pipeline.followReceiverRate = !c.unsentOnly && !c.fixedRate;
    if (c.encoderThreads > 0) pipeline.threads = c.encoderThreads;
    sender->setPipelineOptionsForBenchmarks(pipeline);
    std::mutex mutex;
    std::vector<VideoStreamSender::SentFrame> frames;
    sender->setFrameObserver([&](const VideoStreamSender::SentFrame& f) {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(f);
    });
    if (c.fps != 20) {
        QVariantMap settings;
        settings.insert("encoder_width", QString::number(kWidth));
        settings.insert("encoder_height", QString::number(kHeight));
        settings.insert("encoder_fps", QString::number(c.fps));
        NotificationCenter::defaultCenter().post(captureSessionSender
                                                     ? "changeEncoderAttributeRelatedForM1"
                                                     : "changeEncoderAttributeRelated",
                                                 settings);
    }
    sender->startMrror();

    runFor(2.0);  // warm-up: the first key frame and the large frame after it
    const auto windowStart = Clock::now();
    const auto stats0 = sender->statistics();
    const double cpu0 =
        processCpuMs() - sink.threadCpuMs() - pattern.threadCpuMs() - link.threadCpuMs();
    // The encoder's rate, sampled every 100 ms over the window.
    double rateSum = 0;
    int rateSamples = 0;
    {
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            const double rate = double(sender->statistics().encoderBitRate);
            rateSum += rate;
            if (++rateSamples % 10 == 0) r.kbitBySecond.push_back(rate / 1000.0);
        });
        sampler.start(100);
        runFor(seconds);
    }
    const auto windowEnd = Clock::now();
    const auto stats1 = sender->statistics();
    const double cpu1 =
        processCpuMs() - sink.threadCpuMs() - pattern.threadCpuMs() - link.threadCpuMs();
    sender->stopMirror();
    pattern.stop();
    runFor(0.2);
    r.linkDropped = link.dropped();
    std::vector<test::MirrorVideoSink::Packet> received;
    for (auto& p : sink.packets())
        if (p.type == 257 && p.connection == 1) received.push_back(std::move(p));
    std::vector<double> latencies;
    std::vector<double> stages[4];
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    uint64_t delivered = 0, bytes = 0, windowBytes = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < received.size() && i < frames.size(); ++i) {
            if (received[i].received >= windowStart && received[i].received < windowEnd) {
                ++delivered;
                windowBytes += received[i].length;
                const auto second = size_t(
                    std::chrono::duration<double>(received[i].received - windowStart).count());
                if (c.overTime && second < size_t(seconds)) {
                    r.fpsBySecond.resize(std::max(r.fpsBySecond.size(), second + 1));
                    r.kBBySecond.resize(r.fpsBySecond.size());
                    ++r.fpsBySecond[second];
                    r.kBBySecond[second] += double(received[i].length) / 1000.0;
                }
            }
            if (frames[i].captured >= windowStart && frames[i].captured < windowEnd) {
                latencies.push_back(std::chrono::duration<double, std::milli>(received[i].received -
                                                                              frames[i].captured)
                                        .count());
                const VideoStreamSender::SentFrame& f = frames[i];
                stages[0].push_back(ms(f.handed - f.captured));
                stages[1].push_back(ms(f.encodeStarted - f.handed));
                stages[2].push_back(ms(f.encoded - f.encodeStarted));
                stages[3].push_back(ms(received[i].received - f.encoded));
                bytes += received[i].length;
            }
        }
    }
    // The window as it really lasted (the event loop's timer may end it a little late).
    const double windowSeconds = std::chrono::duration<double>(windowEnd - windowStart).count();
    r.deliveredFps = double(delivered) / windowSeconds;
    r.p50 = percentile(latencies, 0.50);
    r.p95 = percentile(latencies, 0.95);
    r.p99 = percentile(latencies, 0.99);
    r.max = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    for (int i = 0; i < 4; ++i) {
        r.stage50[i] = percentile(stages[i], 0.50);
        r.stage99[i] = percentile(stages[i], 0.99);
    }
    r.sent = stats1.sent - stats0.sent;
    r.grabbed = stats1.grabbed - stats0.grabbed;
    r.dropped = (stats1.droppedBusy - stats0.droppedBusy) +
                (stats1.droppedPaused - stats0.droppedPaused) +
                (stats1.droppedLate - stats0.droppedLate);
    r.load = loadAverage1();
    r.encoderThreads = stats1.encoderThreads;
    r.encoderThreadChanges = stats1.encoderThreadChanges;
    r.droppedBusy = stats1.droppedBusy - stats0.droppedBusy;
    r.droppedLate = stats1.droppedLate - stats0.droppedLate;
    r.cpuPerFrame = r.sent ? (cpu1 - cpu0) / double(r.sent) : 0;
    r.cpuPercent = (cpu1 - cpu0) / windowSeconds / 10.0;
    r.bytesPerSecond = double(windowBytes) / windowSeconds;
    r.meanKbitPerSecond = rateSamples ? rateSum / rateSamples / 1000.0 : 0;
    r.rateChanges = stats1.encoderRateChanges - stats0.encoderRateChanges;
    r.meanKB = latencies.empty() ? 0 : double(bytes) / double(latencies.size()) / 1000.0;
    if (stream) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "(node %u, %dx%d as the stream said, %.1f pictures/s in the second before)",
                      unsigned(node), stream->width(), stream->height(), nodeRate);
        r.note = text;
    }
    sender.reset();
    runFor(0.1);
    senderSide.reset();
    sinkHolder.reset();
    link.stop();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
    const std::string which = argc > 2 ? argv[2] : "both";
    const std::string filter = argc > 4 ? argv[4] : "";
    const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;

    test::PrivateXvfb xvfb;
    if (!xvfb.start(kWidth, kHeight, 24)) {
        std::fprintf(stderr, "bench_cast_video: %s\n", xvfb.errorString().c_str());
        return 1;
    }
    test::changeConfig([&](RuntimeConfig& c) { c.captureDisplay = xvfb.display(); });

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    int cpu = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed)) cpu = i;
    if (argc > 3 && *argv[3]) cpu = std::atoi(argv[3]);
    // The second processor of the two-core cases: the allowed one before `cpu`.
    int second = -1;
    for (int i = 0; i < cpu; ++i)
        if (CPU_ISSET(i, &allowed)) second = i;
    cpu_set_t oneCpu, twoCpus, otherCpus = allowed, otherCpus2;
    CPU_ZERO(&oneCpu);
    CPU_SET(cpu, &oneCpu);
    twoCpus = oneCpu;
    if (second >= 0) CPU_SET(second, &twoCpus);
    if (CPU_COUNT(&allowed) > 1) CPU_CLR(cpu, &otherCpus);
    otherCpus2 = otherCpus;
    if (second >= 0 && CPU_COUNT(&otherCpus) > 1) CPU_CLR(second, &otherCpus2);
    // The cases on more cores: `cpu` and the allowed ones before it; the rest (or, where none
    // is left, all) for the receiver, the pattern and the X server.
    const auto cpus = [&](int n) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i = cpu; i >= 0 && CPU_COUNT(&set) < n; --i)
            if (CPU_ISSET(i, &allowed)) CPU_SET(i, &set);
        return set;
    };
    const auto othersThan = [&](const cpu_set_t& used) {
        cpu_set_t rest;
        CPU_ZERO(&rest);
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &allowed) && !CPU_ISSET(i, &used)) CPU_SET(i, &rest);
        return CPU_COUNT(&rest) > 0 ? rest : allowed;
    };

    // The GStreamer content of its cases, when any runs: a given node, or a private PipeWire
    // started on the other processors.
    GstContent content;
    if (const QByteArray given = qgetenv("KELVRA_BENCH_PIPEWIRE_NODE"); !given.isEmpty()) {
        content.givenNode = given.toUInt();
        content.givenSocket = userPipeWireSocket();
        if (!content.givenNode) content.unavailable = "KELVRA_BENCH_PIPEWIRE_NODE is not a node id";
    }
    bool gstCases = false;
    for (const char* name : {kGstPipeWire, kGstX11, kGstPeer})
        gstCases = gstCases || matches(name, filter);
    if (gstCases && content.unavailable.empty()) {
        std::string missing;
        for (const char* tool : {"gst-launch-1.0", "gst-inspect-1.0"})
            if (QStandardPaths::findExecutable(tool).isEmpty()) missing += std::string(" ") + tool;
        if (missing.empty())
            for (const char* element :
                 {"videotestsrc", "pipewiresink", "pipewiresrc", "ximagesink", "x264enc"})
                if (!gstElementExists(element)) missing += std::string(" ") + element;
        if (!content.givenNode && !test::PrivatePipeWire::available())
            missing += " (pipewire, wireplumber, dbus-daemon or pw-dump)";
        if (!missing.empty()) {
            content.unavailable = "needs" + missing +
                                  " (gstreamer1.0-tools, -pipewire, -x, -plugins-ugly; pipewire, "
                                  "wireplumber)";
        } else if (!content.givenNode) {
            setThreadAffinity(otherCpus2);
            content.pipewire = std::make_unique<test::PrivatePipeWire>();
            QString error;
            if (!content.pipewire->start(&error))
                content.unavailable = "no private PipeWire: " + error.toStdString();
            setThreadAffinity(allowed);
        }
    }

    {
        // The machine's load as the run starts, as the system gives it.
        char text[128] = {};
        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
            if (!std::fgets(text, sizeof text, f)) text[0] = 0;
            std::fclose(f);
        }
        std::printf("/proc/loadavg at the start: %s", text[0] ? text : "unknown\n");
    }
    H264Encoder probe;
    H264EncoderSettings s;
    s.width = kWidth;
    s.height = kHeight;
    s.averageBitRate = 6710886;
    probe.configure(s);
    std::printf(
        "cast_video: %dx%d Xvfb %s, sender pinned to cpu %d (two-core cases: and %d), load %s, "
        "encoder preset %s, %d thread(s), %s "
        "level %d.%d, "
        "video connection TCP_NOTSENT_LOWAT %d bytes, busy above %d bytes unsent or while the "
        "receiver holds more than it reads in %.0f ms; %.0f s per case after 2 s of warm-up\n",
        kWidth, kHeight, xvfb.display().c_str(), cpu, second, loadAverage().c_str(),
        s.preset.c_str(), probe.activeThreads(), probe.profileName().c_str(), probe.level() / 10,
        probe.level() % 10, VideoStreamSender::kNotSentLowat, VideoStreamSender::kKernelQueueLimit,
        VideoStreamSender::kReceiverBacklogBudget * 1000, seconds);
    if (gstCases)
        std::printf("GStreamer's content: %s\n",
                    !content.unavailable.empty() ? ("not available: " + content.unavailable).c_str()
                    : content.givenNode
                        ? ("the given PipeWire node " + std::to_string(content.givenNode) + " on " +
                           content.givenSocket.toStdString())
                              .c_str()
                        : "videotestsrc pattern=zone-plate kx2=20 ky2=20 kt=7, 1920x1080 BGRx at "
                          "60 fps, a node of its own process on a private PipeWire");
    probe.close();

    const Case cases[] = {
        {"still screen, 20 fps, earlier way", 20, 0, 0, 0, 0, std::nullopt, 1, true},
        {"still screen, 20 fps", 20, 0, 0, 0, 0, std::nullopt},
        {"still screen, 20 fps, 2 cores", 20, 0, 0, 0, 0, std::nullopt, 2},
        {"small square, 20 fps, earlier way", 20, 0, 0, 0, 0, Motion::SmallSquare, 1, true},
        {"small square, 20 fps", 20, 0, 0, 0, 0, Motion::SmallSquare},
        {"20 fps", 20, 0, 0},
        {"20 fps, 2 cores, earlier way", 20, 0, 0, 0, 0, Motion::Window, 2, true},
        {"20 fps, 2 cores", 20, 0, 0, 0, 0, Motion::Window, 2},
        {"full screen, 20 fps", 20, 0, 0, 0, 0, Motion::FullScreen},
        {"full screen, 20 fps, 2 cores, earlier way", 20, 0, 0, 0, 0, Motion::FullScreen, 2, true},
        {"full screen, 20 fps, 2 cores", 20, 0, 0, 0, 0, Motion::FullScreen, 2},
        {"full screen, 20 fps, 2 cores, 1 encoder thread", 20, 0, 0, 0, 0, Motion::FullScreen, 2,
         false, true, nullptr, 1},
        {"full screen, 20 fps, 2 cores, 2 encoder threads", 20, 0, 0, 0, 0, Motion::FullScreen, 2,
         false, true, nullptr, 2},
        {"full screen, 60 fps requested", 60, 0, 0, 0, 0, Motion::FullScreen},
        {"full screen, 60 fps requested, 2 cores, earlier way", 60, 0, 0, 0, 0, Motion::FullScreen,
         2, true},
        {"full screen, 60 fps requested, 2 cores, no overlap", 60, 0, 0, 0, 0, Motion::FullScreen,
         2, false, false},
        {"full screen, 60 fps requested, 2 cores", 60, 0, 0, 0, 0, Motion::FullScreen, 2},
        {"full screen, 60 fps requested, 2 cores, 1 encoder thread", 60, 0, 0, 0, 0,
         Motion::FullScreen, 2, false, true, nullptr, 1},
        {"full screen, 60 fps requested, 2 cores, 2 encoder threads", 60, 0, 0, 0, 0,
         Motion::FullScreen, 2, false, true, nullptr, 2},
        // 1080p60 of full motion where the sender may use four processors: as the sender
        // decides, with the encoder's two threads at most as before, and ffmpeg on the same
        // processors and screen for comparison.
        {"full screen, 60 fps requested, 4 cores", 60, 0, 0, 0, 0, Motion::FullScreen, 4},
        {"full screen, 60 fps requested, 4 cores, 2 encoder threads", 60, 0, 0, 0, 0,
         Motion::FullScreen, 4, false, true, nullptr, 2},
        {"full screen, 60 fps, 4 cores, ffmpeg x11grab + libx264", 60, 0, 0, 0, 0,
         Motion::FullScreen, 4, false, true, nullptr, 0, false, false, true},
        // 1080p60 of GStreamer's test source (nearly every pixel changes every picture) on two
        // cores: shown full screen on the X display and cast from there; from a PipeWire node, as
        // a Wayland desktop hands the screen out; and GStreamer itself reading and encoding the
        // node. The X11 case comes first: with a given node, a GStreamer window that starts
        // reading it just after the PipeWire case's capture has left can stop GStreamer's node
        // for every consumer.
        {.name = kGstX11, .fps = 60, .motion = std::nullopt, .cores = 2, .feed = Feed::GstOnX11},
        {.name = kGstPipeWire,
         .fps = 60,
         .motion = std::nullopt,
         .cores = 2,
         .feed = Feed::PipeWireNode},
        {.name = kGstPeer, .fps = 60, .motion = std::nullopt, .cores = 2, .feed = Feed::GstPeer},
        {"60 fps requested", 60, 0, 0},
        // Light content at 60 fps on a fast link, the encoder's rate second by second: a receiver
        // that keeps up is not taken for a slow one.
        {"light, small square, 60 fps requested", 60, 0, 0, 0, 0, Motion::SmallSquare, 2, false,
         true, nullptr, 0, false, false, false, true},
        {"light, blinking cursor, 60 fps requested", 60, 0, 0, 0, 0, Motion::BlinkingCursor, 2,
         false, true, nullptr, 0, false, false, false, true},
        {"light, small square, 60 fps requested, link 20 ms RTT, 50 Mbit/s", 60, 0, 0, 20, 50,
         Motion::SmallSquare, 2, false, true, nullptr, 0, false, false, false, true},
        {"light, blinking cursor, 60 fps requested, link 20 ms RTT, 50 Mbit/s", 60, 0, 0, 20, 50,
         Motion::BlinkingCursor, 2, false, true, nullptr, 0, false, false, false, true},
        {"20 fps, receiver 2 Mbit/s, 16 KB receive buffer", 20, 250000, 16 * 1024},
        {"20 fps, receiver 2 Mbit/s, system receive buffer", 20, 250000, 0},
        // Over a link the sender has the two processors its two encoder threads use.
        {"20 fps, link 20 ms RTT, 50 Mbit/s, 2 cores", 20, 0, 0, 20, 50, Motion::Window, 2},
        {"60 fps requested, link 20 ms RTT, 50 Mbit/s, 2 cores", 60, 0, 0, 20, 50, Motion::Window,
         2},
        {"20 fps, link 60 ms RTT, 50 Mbit/s, 2 cores", 20, 0, 0, 60, 50, Motion::Window, 2},
        {"60 fps requested, link 60 ms RTT, 50 Mbit/s, 2 cores", 60, 0, 0, 60, 50, Motion::Window,
         2},
        {"20 fps, link 20 ms RTT, 8 Mbit/s, 2 cores", 20, 0, 0, 20, 8, Motion::Window, 2},
        {"60 fps requested, link 20 ms RTT, 8 Mbit/s, 2 cores", 60, 0, 0, 20, 8, Motion::Window, 2},
        // The same 20 ms link under BBR, which paces every frame at its estimate of the link's
        // rate; the estimate it draws from one burst of a frame every 50 ms falls well below the
        // link's rate (to about 10 Mbit/s), and a frame then leaves slower than it arrives.
        {"20 fps, link 20 ms RTT, 50 Mbit/s, 2 cores, BBR", 20, 0, 0, 20, 50, Motion::Window, 2,
         false, true, "bbr"},
        {"60 fps requested, link 20 ms RTT, 50 Mbit/s, 2 cores, BBR", 60, 0, 0, 20, 50,
         Motion::Window, 2, false, true, "bbr"},
    };
    // Each slow-receiver and link case once more with the encoder at its configured rate, as
    // before its rate followed a slow receiver, and once with only the unsent bytes counting (and
    // the configured rate), as before the receiver's unread bytes counted: the figures to compare
    // with in the same run.
    std::deque<std::string> variantNames;
    std::vector<Case> caseList;
    for (const Case& c : cases) {
        caseList.push_back(c);
        if ((c.receiverBytesPerSecond == 0 && c.roundTripMs == 0) || c.overTime) continue;
        Case fixed = c;
        fixed.name = variantNames.emplace_back(std::string(c.name) + ", fixed rate").c_str();
        fixed.fixedRate = true;
        caseList.push_back(fixed);
        Case before = c;
        before.name =
            variantNames.emplace_back(std::string(c.name) + ", unsent bytes only").c_str();
        before.unsentOnly = true;
        caseList.push_back(before);
    }
    // The capture-session sender writes a console line per frame; the figures go to stdout.
    const int savedStderr = ::dup(2);
    for (bool captureSession : {false, true}) {
        if (captureSession && which == "display") continue;
        if (!captureSession && which == "capture") continue;
        std::printf("\n%s (%s):\n", captureSession ? "VideoSession" : "VideoDisplaySession",
                    captureSession ? "capture-session sender, brand \"Apple\""
                                   : "display-stream sender, the live path");
        std::printf("  %-50s %7s %7s %7s %7s %7s %8s %6s %8s %7s %7s %8s %5s\n", "case", "fps",
                    "p50 ms", "p95 ms", "p99 ms", "max ms", "cpu ms/f", "cpu %", "kB/s", "sent",
                    "dropped", "kB/frame", "load");
        struct Row {
            const Case* c;
            Result r;
        };
        std::vector<Row> rows;
        for (int round = 0; round < rounds; ++round)
            for (const Case& c : caseList) {
                if (!matches(c.name, filter)) continue;
                if (c.cores > CPU_COUNT(&allowed)) {
                    std::printf("  %-50s not run: %d processor(s) allowed\n", c.name,
                                CPU_COUNT(&allowed));
                    continue;
                }
                const bool peer = c.ffmpegPeer || c.feed == Feed::GstPeer;
                if (peer && captureSession) continue;  // once, with the live path
                std::fflush(stdout);
                const int devnull = ::open("/dev/null", O_WRONLY);
                ::dup2(devnull, 2);
                ::close(devnull);
                const Result r = c.cores > 2
                                     ? runCase(xvfb.display(), captureSession, c, seconds,
                                               cpus(c.cores), othersThan(cpus(c.cores)), content)
                                     : runCase(xvfb.display(), captureSession, c, seconds,
                                               c.cores > 1 ? twoCpus : oneCpu,
                                               c.cores > 1 ? otherCpus2 : otherCpus, content);
                ::dup2(savedStderr, 2);
                if (!r.error.empty()) {
                    std::printf("  %-50s not run: %s\n", c.name, r.error.c_str());
                    continue;
                }
                std::printf(
                    "  %-50s %7.2f %7.1f %7.1f %7.1f %7.1f %8.2f %6.1f %8.1f %7llu %7llu %8.1f "
                    "%5.1f",
                    c.name, r.deliveredFps, r.p50, r.p95, r.p99, r.max, r.cpuPerFrame, r.cpuPercent,
                    r.bytesPerSecond / 1000.0, (unsigned long long)r.sent,
                    (unsigned long long)r.dropped, r.meanKB, r.load);
                if (c.roundTripMs > 0)
                    std::printf("  (link dropped %ld packets, TCP %s)", r.linkDropped,
                                r.congestionControl.c_str());
                if (c.receiverBytesPerSecond > 0 && !c.unsentOnly && !c.fixedRate)
                    std::printf("  (p99 limit %.0f ms: %s)", kSlowReceiverP99Limit,
                                r.p99 <= kSlowReceiverP99Limit ? "met" : "NOT met");
                else if (c.roundTripMs > 0 && !c.unsentOnly && !c.fixedRate)
                    std::printf("  (limit: the figures of the fixed-rate row below)");
                if (!r.note.empty()) std::printf("  %s", r.note.c_str());
                std::printf("\n");
                if (!peer)
                    std::printf(
                        "  %-50s steps p50/p99 ms: grab+convert %.1f/%.1f, wait %.1f/%.1f, encode "
                        "%.1f/%.1f, to receiver %.1f/%.1f; dropped busy %llu, late %llu; encoder "
                        "threads %d (changes %llu); encoder rate mean %.0f kbit/s (changes %llu)\n",
                        "", r.stage50[0], r.stage99[0], r.stage50[1], r.stage99[1], r.stage50[2],
                        r.stage99[2], r.stage50[3], r.stage99[3], (unsigned long long)r.droppedBusy,
                        (unsigned long long)r.droppedLate, r.encoderThreads,
                        (unsigned long long)r.encoderThreadChanges, r.meanKbitPerSecond,
                        (unsigned long long)r.rateChanges);
                if (c.overTime) {
                    std::printf("  %-50s by second: fps", "");
                    for (double f : r.fpsBySecond) std::printf(" %.0f", f);
                    std::printf("; kB/s");
                    for (double k : r.kBBySecond) std::printf(" %.1f", k);
                    std::printf("; encoder kbit/s");
                    for (double k : r.kbitBySecond) std::printf(" %.0f", k);
                    std::printf("\n");
                }
                rows.push_back({&c, r});
            }
        // The targets beside the figures (medians over the rounds), with the load of each row.
        const auto medianOf = [&](const char* name, double Result::*field, std::string* loads) {
            std::vector<double> v;
            for (const Row& row : rows) {
                if (std::string(row.c->name) != name) continue;
                v.push_back(row.r.*field);
                char text[16];
                std::snprintf(text, sizeof text, "%s%.1f", loads->empty() ? "" : " ", row.r.load);
                *loads += text;
            }
            return v.empty() ? std::optional<double>() : std::optional<double>(percentile(v, 0.5));
        };
        {
            const char* sixty = "full screen, 60 fps requested, 2 cores";
            std::string loads, unused;
            const auto fps = medianOf(sixty, &Result::deliveredFps, &loads);
            const auto p99 = medianOf(sixty, &Result::p99, &unused);
            if (fps && p99)
                std::printf(
                    "  target, %s: fps %.2f (target >= 57), p99 %.1f ms (target <= 35); load %s\n",
                    sixty, *fps, *p99, loads.c_str());
            const char* twenty = "full screen, 20 fps, 2 cores";
            const std::string oneThread = std::string(twenty) + ", 1 encoder thread";
            std::string loads20, loads1;
            const auto cpu = medianOf(twenty, &Result::cpuPerFrame, &loads20);
            const auto cpu1 = medianOf(oneThread.c_str(), &Result::cpuPerFrame, &loads1);
            if (cpu && cpu1)
                std::printf(
                    "  target, %s: cpu %.2f ms/frame (target <= %.2f, one encoder thread's in the "
                    "same run); load %s / %s\n",
                    twenty, *cpu, *cpu1, loads20.c_str(), loads1.c_str());
            std::string loadsPw, loadsX11;
            const auto fpsPw = medianOf(kGstPipeWire, &Result::deliveredFps, &loadsPw);
            const auto fpsX11 = medianOf(kGstX11, &Result::deliveredFps, &loadsX11);
            const auto cpuPw = medianOf(kGstPipeWire, &Result::cpuPerFrame, &unused);
            const auto cpuX11 = medianOf(kGstX11, &Result::cpuPerFrame, &unused);
            if (fpsPw && fpsX11 && cpuPw && cpuX11)
                std::printf(
                    "  target, GStreamer source at 60 fps on 2 cores, PipeWire node beside X11: "
                    "fps "
                    "%.2f beside %.2f (target >= 57), cpu %.2f beside %.2f ms/frame = %.2fx "
                    "(target <= 1.15x); load %s / %s\n",
                    *fpsPw, *fpsX11, *cpuPw, *cpuX11, *cpuX11 > 0 ? *cpuPw / *cpuX11 : 0.0,
                    loadsPw.c_str(), loadsX11.c_str());
        }
        if (rounds < 2) continue;
        // Over several rounds, the medians per case: the load changes from round to round, and
        // the cases of one round ran under about the same load.
        std::printf("  medians over %d rounds:\n", rounds);
        for (const Case& c : caseList) {
            std::vector<double> fps, p50, p99, cpu, kbs, rate, load;
            for (const Row& row : rows) {
                if (row.c != &c) continue;
                fps.push_back(row.r.deliveredFps);
                p50.push_back(row.r.p50);
                p99.push_back(row.r.p99);
                cpu.push_back(row.r.cpuPerFrame);
                kbs.push_back(row.r.bytesPerSecond / 1000.0);
                rate.push_back(row.r.meanKbitPerSecond);
                load.push_back(row.r.load);
            }
            if (fps.empty()) continue;
            std::printf(
                "  %-50s %7.2f %7.1f %7s %7.1f %7s %8.2f %6s %8.1f  encoder %.0f kbit/s, "
                "load %.1f-%.1f",
                c.name, percentile(fps, 0.5), percentile(p50, 0.5), "", percentile(p99, 0.5), "",
                percentile(cpu, 0.5), "", percentile(kbs, 0.5), percentile(rate, 0.5),
                *std::min_element(load.begin(), load.end()),
                *std::max_element(load.begin(), load.end()));
            if (c.receiverBytesPerSecond > 0 && !c.unsentOnly && !c.fixedRate)
                std::printf("  (p99 limit %.0f ms: %s)", kSlowReceiverP99Limit,
                            percentile(p99, 0.5) <= kSlowReceiverP99Limit ? "met" : "NOT met");
            std::printf("\n");
        }
    }
    return 0;
}
