/*
 * Chooses the frame source for the helper and provides the scripted one, which needs no camera.
 * Open fixes the picture size and the start time; after that the scene depends on the frame index
 * alone, so a script gives the same pictures on every run. NextFrame turns the index into scene
 * time, paints wall, person, unknown strip and hands in that order, and asks HandAt where the
 * hands are. CreateDepthSource decides between this scene and a V4L2 camera pair.
 */
#include "DepthSource.h"

#include "DepthCamLog.h"
#include "V4l2DepthSource.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace krdch {

static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CSyntheticDepthSource::CSyntheticDepthSource(std::string script, bool paced)
    : m_script(std::move(script)), m_paced(paced) {}

bool CSyntheticDepthSource::Open(int width, int height) {
    if (m_script == "fail") return false;
    if (m_script == "stall") {
        // A device that hangs in its start: the main side has to end us.
        for (;;) pause();
    }
    m_width = width;
    m_height = height;
    m_index = 0;
    // With pacing on, frame i is due at m_startMs + i * 33 ms, so the index and this time have to
    // be reset together.
    m_startMs = NowMs();
    return true;
}

void CSyntheticDepthSource::PersonBox(int w, int h, int* x0, int* y0, int* x1, int* y1) {
    *x0 = w * 3 / 8;
    *x1 = w * 5 / 8;
    *y0 = h / 6;
    *y1 = h;
}

// Each gesture of a script takes one 1.5 s slot: 0.3 s still, the motion
// in 0.6 s (a circle in 0.9 s), then still again.
bool CSyntheticDepthSource::HandAt(int hand, int64_t t, int* cx, int* cy) const {
    const double w = m_width, h = m_height;
    double x = w / 2, y = h / 2;
    const double pi = 3.14159265358979;
    // Moves between a quarter and three quarters of the width. For a left swipe at width 640, x is
    // 480 up to 300 ms, 320 at 600 ms and 160 from 900 ms on.
    auto swipe = [&](int64_t tt, bool left) {
        double f = std::clamp((tt - 300) / 600.0, 0.0, 1.0);
        double from = left ? w * 0.75 : w * 0.25, to = left ? w * 0.25 : w * 0.75;
        x = from + (to - from) * f;
        y = h * 0.45;
    };
    // One full turn with a radius of a tenth of the width; the hand rests at the rightmost point
    // before and after it.
    auto circle = [&](int64_t tt, double centreX) {
        double f = std::clamp((tt - 300) / 900.0, 0.0, 1.0);
        double r = w / 10;
        x = centreX + r * std::cos(2 * pi * f);
        y = h * 0.45 + r * std::sin(2 * pi * f);
    };
    const std::string& s = m_script;
    if (hand == 1 && s != "circle2") return false;
    if (s == "still") {
        x = w * 0.3;
        y = h * 0.45;
    } else if (s == "drift") {
        // A third of the width over 3 s: far too slow for a swipe.
        double f = std::fmod(t / 3000.0, 2.0);
        f = f > 1 ? 2 - f : f;
        x = w * 0.3 + w / 3 * f;
        y = h * 0.45;
    } else if (s == "left" || s == "right") {
        swipe(t % 1500, s == "left");
    } else if (s == "circle") {
        circle(t % 1500, w * 0.3);
    } else if (s == "circle2") {
        circle(t % 1500, hand == 0 ? w * 0.25 : w * 0.75);
    } else if (s == "sequence") {
        // At 3200 ms the slot is 2, the circle, 200 ms into its still phase; at 4500 ms the slot
        // is 0 again.
        int64_t slot = (t / 1500) % 3;
        if (slot == 2)
            circle(t % 1500, w * 0.75 - w / 10);  // starts and ends where the swipes do
        else
            swipe(t % 1500, slot == 0);
    } else {
        // A script without a branch here shows no hands, but NextFrame still delivers the wall and
        // the person.
        return false;
    }
    *cx = static_cast<int>(std::lround(x));
    *cy = static_cast<int>(std::lround(y));
    return true;
}

bool CSyntheticDepthSource::NextFrame(DepthFrame* f, int timeoutMs) {
    if (m_width <= 0) return false;
    int64_t t = m_index * kFrameMs;
    if (m_paced) {
        int64_t wait = m_startMs + t - NowMs();
        // A frame not due within the time-out is refused at once, without sleeping. m_index stays
        // as it is, so the next call tries the same frame again.
        if (wait > timeoutMs) return false;
        if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    ++m_index;
    const int w = m_width, h = m_height;
    f->width = w;
    f->height = h;
    f->timeMs = t;
    f->bgra.assign(size_t(w) * h * 4, 0);
    f->depthMm.assign(size_t(w) * h, kWallMm);
    auto put = [&](int x, int y, uint16_t d, uint8_t b, uint8_t g, uint8_t r) {
        size_t i = size_t(y) * w + x;
        f->depthMm[i] = d;
        f->bgra[i * 4] = b;
        f->bgra[i * 4 + 1] = g;
        f->bgra[i * 4 + 2] = r;
        f->bgra[i * 4 + 3] = 255;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) put(x, y, kWallMm, 90, 90, 90);
    int x0, y0, x1, y1;
    PersonBox(w, h, &x0, &y0, &x1, &y1);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) put(x, y, kPersonMm, 40, 160, 220);
    // A strip of unknown depth along the top: the camera saw nothing there.
    for (int y = 0; y < h / 40; ++y)
        for (int x = 0; x < w; ++x) f->depthMm[size_t(y) * w + x] = 0;
    // Hands are painted last because they must cover the person and the unknown strip. The loops
    // clip each square at the picture edges.
    for (int hand = 0; hand < 2; ++hand) {
        int cx, cy;
        if (!HandAt(hand, t, &cx, &cy)) continue;
        int r = HandHalf();
        for (int y = std::max(0, cy - r); y < std::min(h, cy + r); ++y)
            for (int x = std::max(0, cx - r); x < std::min(w, cx + r); ++x) put(x, y, kHandMm, 200, 60, 60);
    }
    return true;
}

std::unique_ptr<IDepthSource> CreateDepthSource() {
    const char* v = getenv("TAVREN_DEPTHCAM_SOURCE");
    std::string s = v ? v : "";
    const std::string prefix = "synthetic:";
    // A value shorter than the prefix compares unequal, so an unset variable or a different value
    // leads on to the V4L2 search.
    if (s.compare(0, prefix.size(), prefix) == 0)
        return std::make_unique<CSyntheticDepthSource>(s.substr(prefix.size()));
    V4l2DepthPair pair;
    if (!ChooseDepthPair(ListV4l2Nodes(), &pair)) return nullptr;
    DebugOut("depth camera: depth %s, colour %s", pair.depthNode.c_str(), pair.colourNode.c_str());
    return std::make_unique<CV4l2DepthSource>(std::move(pair));
}

}  // namespace krdch
