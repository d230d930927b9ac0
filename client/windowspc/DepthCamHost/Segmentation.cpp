/*
 * Finds the person in a depth picture, cuts out the background and recognises hand gestures.
 * FindPersonDepth is the base of both uses: ReplaceBackground keeps pixels up to a limit behind
 * that depth, and the tracker looks for hands clearly in front of it. Feed builds a mask of near
 * pixels, groups it into blobs, assigns the blobs to two tracks and lets Check test each updated
 * path. The tracks carry state between frames, so frames have to be fed in order of time.
 */
#include "Segmentation.h"

#include <algorithm>
#include <cmath>

namespace krdch {

namespace {
// Width of a histogram band. ReplaceBackground adds it to the person's depth because
// FindPersonDepth returns the near edge of the band.
constexpr int kBandMm = 100;
constexpr int kMarginMm = 300;
constexpr int kHandGapMm = 200;  // hands are this much nearer than the person
constexpr int64_t kHistoryMs = 1000;
constexpr int64_t kSwipeMs = 800;
constexpr int64_t kHoldOffMs = 400;
// A hand that is missed for no longer than this keeps its track and path.
constexpr int64_t kLostMs = 200;
}  // namespace

uint16_t FindPersonDepth(const DepthFrame& f) {
    // 656 bands, enough for the largest depth: 65535 / 100 is 655.
    std::vector<uint32_t> hist(65536 / kBandMm + 1, 0);
    uint32_t known = 0;
    for (uint16_t d : f.depthMm)
        if (d) {
            ++hist[d / kBandMm];
            ++known;
        }
    if (!known) return 0;
    // With 307200 known pixels a band needs 9216. The minimum of 1 keeps empty bands from
    // qualifying when few pixels are known.
    uint32_t need = std::max<uint32_t>(1, known * 3 / 100);
    for (size_t b = 0; b < hist.size(); ++b)
        if (hist[b] >= need) return static_cast<uint16_t>(std::max<size_t>(b * kBandMm, 1));
    return 0;
}

void ReplaceBackground(const DepthFrame& f, const unsigned char* bg, unsigned char* out) {
    uint16_t person = FindPersonDepth(f);
    // For a person at 1500 the limit is 1900: a pixel at 1900 stays and one at 1901 is replaced.
    // Without a person the limit is 0 and the whole picture becomes background.
    uint32_t limit = person ? uint32_t{person} + kBandMm + kMarginMm : 0;
    size_t n = size_t(f.width) * f.height;
    const uint8_t* src = f.bgra.data();
    for (size_t i = 0; i < n; ++i) {
        uint16_t d = f.depthMm[i];
        unsigned char* o = out + i * 4;
        if (d && d <= limit) {
            o[0] = src[i * 4];
            o[1] = src[i * 4 + 1];
            o[2] = src[i * 4 + 2];
        } else if (bg) {
            o[0] = bg[i * 3];
            o[1] = bg[i * 3 + 1];
            o[2] = bg[i * 3 + 2];
        } else {
            o[0] = o[1] = o[2] = 0;
        }
        o[3] = 255;
    }
}

namespace {
// Centre of a region in pixels, as the mean of its members, and its pixel count.
struct Blob {
    double x, y;
    int size;
};

// Connected regions (4-neighbour) of the hand mask, largest first.
std::vector<Blob> FindBlobs(const std::vector<uint8_t>& mask, int w, int h, int minSize) {
    std::vector<Blob> out;
    std::vector<uint8_t> seen(mask.size(), 0);
    std::vector<int> stack;
    for (int start = 0; start < w * h; ++start) {
        if (!mask[start] || seen[start]) continue;
        double sx = 0, sy = 0;
        int count = 0;
        stack.assign(1, start);
        // Pixels are marked when pushed, not when popped, so that none enters the stack twice and
        // is counted twice.
        seen[start] = 1;
        while (!stack.empty()) {
            int p = stack.back();
            stack.pop_back();
            int x = p % w, y = p / w;
            sx += x;
            sy += y;
            ++count;
            // The edge tests stop a region from running on from the end of one row into the start
            // of the next; -1 stands for no neighbour.
            const int nb[4] = {x > 0 ? p - 1 : -1, x + 1 < w ? p + 1 : -1, y > 0 ? p - w : -1,
                               y + 1 < h ? p + w : -1};
            for (int q : nb)
                if (q >= 0 && mask[q] && !seen[q]) {
                    seen[q] = 1;
                    stack.push_back(q);
                }
        }
        if (count >= minSize) out.push_back({sx / count, sy / count, count});
    }
    std::sort(out.begin(), out.end(), [](const Blob& a, const Blob& b) { return a.size > b.size; });
    return out;
}
}  // namespace

std::vector<int> CGestureTracker::Feed(const DepthFrame& f) {
    std::vector<int> found;
    const int w = f.width, h = f.height;
    uint16_t person = FindPersonDepth(f);
    std::vector<Blob> blobs;
    // Keeps the threshold below positive. A person at 1500 gives 1300, so a hand at 800 is in the
    // mask.
    if (person > kHandGapMm) {
        std::vector<uint8_t> mask(size_t(w) * h);
        for (size_t i = 0; i < mask.size(); ++i) {
            uint16_t d = f.depthMm[i];
            mask[i] = d && d < person - kHandGapMm;
        }
        // At 640 x 480 a blob needs at least 153 pixels. The list comes sorted by size, so the cut
        // to two keeps the largest.
        blobs = FindBlobs(mask, w, h, std::max(4, w * h / 2000));
        if (blobs.size() > 2) blobs.resize(2);
    }
    // Each blob goes to the nearest live track, else to a free one.
    bool used[2] = {false, false};
    for (const Blob& b : blobs) {
        int best = -1;
        double bestD = 0;
        for (int i = 0; i < 2; ++i) {
            if (used[i] || !m_tracks[i].live || m_tracks[i].path.empty()) continue;
            const Point& p = m_tracks[i].path.back();
            double d = std::hypot(p.x - b.x, p.y - b.y);
            if (best < 0 || d < bestD) best = i, bestD = d;
        }
        // A jump of more than a quarter of the width, 160 pixels at 640, counts as a different
        // hand. It may take a track that is not live; if there is none, the blob is dropped.
        if (best < 0 || bestD > w / 4.0) {
            best = -1;
            for (int i = 0; i < 2; ++i)
                if (!used[i] && !m_tracks[i].live) {
                    best = i;
                    break;
                }
        }
        if (best < 0) continue;
        used[best] = true;
        Track& tr = m_tracks[best];
        if (!tr.live) tr = Track{}, tr.live = true;
        tr.lastSeen = f.timeMs;
        tr.path.push_back({f.timeMs, b.x, b.y});
        while (!tr.path.empty() && tr.path.front().t < f.timeMs - kHistoryMs) tr.path.pop_front();
    }
    for (int i = 0; i < 2; ++i) {
        Track& tr = m_tracks[i];
        if (tr.live && f.timeMs - tr.lastSeen > kLostMs) tr = Track{};
        if (!used[i] || f.timeMs < tr.holdUntil) continue;
        int g = Check(tr, w);
        if (g >= 0) {
            found.push_back(g);
            tr.path.clear();
            tr.holdUntil = f.timeMs + kHoldOffMs;
        }
    }
    return found;
}

int CGestureTracker::Check(Track& tr, int width) {
    // Fewer than six points are too little to judge a shape, and the divisions below need a path
    // that is not empty.
    if (tr.path.size() < 6) return -1;
    const Point& now = tr.path.back();
    // A circle: the path turns at least 330 degrees around its centre at a
    // steady radius.
    double cx = 0, cy = 0;
    for (const Point& p : tr.path) cx += p.x, cy += p.y;
    cx /= tr.path.size();
    cy /= tr.path.size();
    double rsum = 0, rmin = 1e18, rmax = 0;
    for (const Point& p : tr.path) {
        double r = std::hypot(p.x - cx, p.y - cy);
        rsum += r;
        rmin = std::min(rmin, r);
        rmax = std::max(rmax, r);
    }
    double rmean = rsum / tr.path.size();
    // The minimum radius, about 21 pixels at width 640, rejects the jitter of a still hand. At a
    // mean radius of 64 every point has to lie between 38.4 and 89.6.
    if (rmean >= width / 30.0 && rmin >= rmean * 0.6 && rmax <= rmean * 1.4) {
        double turn = 0;
        for (size_t i = 1; i < tr.path.size(); ++i) {
            double a0 = std::atan2(tr.path[i - 1].y - cy, tr.path[i - 1].x - cx);
            double a1 = std::atan2(tr.path[i].y - cy, tr.path[i].x - cx);
            // The steps are brought into the range of half a turn either way: from 170 to -170
            // degrees the raw difference is -340, which becomes 20.
            double d = a1 - a0;
            while (d > M_PI) d -= 2 * M_PI;
            while (d < -M_PI) d += 2 * M_PI;
            turn += d;
        }
        // The steps are summed with their signs, so both directions count as a circle while moving
        // back and forth cancels out.
        if (std::fabs(turn) >= 330.0 * M_PI / 180.0) return GESTURE_CIRCLE;
    }
    // A swipe: a third of the width within 0.8 s with little vertical travel.
    for (const Point& p : tr.path) {
        // The path runs from oldest to newest, so the first point that passes this test is the
        // oldest in the window, and it alone decides.
        if (p.t < now.t - kSwipeMs) continue;
        double dx = now.x - p.x;
        if (std::fabs(dx) < width / 3.0) break;
        double ymin = 1e18, ymax = -1e18;
        for (const Point& q : tr.path)
            if (q.t >= p.t) ymin = std::min(ymin, q.y), ymax = std::max(ymax, q.y);
        // A move of 240 pixels may spread over 72 vertically. Negative dx means that the hand
        // moved towards smaller x.
        if (ymax - ymin <= std::fabs(dx) * 0.3) return dx < 0 ? GESTURE_SWIPE_LEFT : GESTURE_SWIPE_RIGHT;
        break;
    }
    return -1;
}

}  // namespace krdch
