#pragma once
// What the board's frame sharing tells the media client about each shared
// picture: the changed rectangle, the rate frames come at, what was grabbed
// and whether a key frame is wanted.

#include <cstdint>

struct TAPE_FRAME_INFO {
    int32_t x;       // left of the changed rectangle in frame pixels
    int32_t y;       // top of the changed rectangle
    int32_t width;   // width of the changed rectangle
    int32_t height;  // height of the changed rectangle
    uint8_t byFrameRate;
    uint8_t bySource;  // 1 desktop, 0 board page, 3 document page, 2 camera
    int32_t nKeyFrame;  // 1: encode this frame as an intra frame
};
