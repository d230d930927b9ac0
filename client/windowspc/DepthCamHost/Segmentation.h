#pragma once
// Our own person cut-out and hand gestures on aligned colour + depth frames.

#include <cstdint>
#include <deque>
#include <vector>

#include "DepthSource.h"

namespace krdch {

// Depth of the person: the nearest 100 mm band that holds at least 3 % of
// the known pixels (hands are smaller). 0 when there is none.
uint16_t FindPersonDepth(const DepthFrame& f);

// Writes width x height BGRA: pixels no farther than the person's band plus
// a margin keep their colour, the others and unknown depth take `bgBgr`
// (a BGR picture already at the frame's size) or black when it is null.
void ReplaceBackground(const DepthFrame& f, const unsigned char* bgBgr, unsigned char* outBgra);

enum { GESTURE_SWIPE_LEFT = 0, GESTURE_SWIPE_RIGHT = 1, GESTURE_CIRCLE = 2 };

// Follows up to two hands (the nearest blobs in front of the person) over
// the last second and reports swipes and circles.
class CGestureTracker {
public:
    // Gestures completed with this frame, in hand order.
    std::vector<int> Feed(const DepthFrame& f);

private:
    struct Point {
        int64_t t;
        double x, y;
    };
    struct Track {
        bool live = false;
        std::deque<Point> path;
        int64_t lastSeen = 0;
        int64_t holdUntil = 0;
    };
    int Check(Track& tr, int width);
    Track m_tracks[2];
};

}  // namespace krdch
