/*
 * Pure functions that turn stored settings into list entries and radio buttons, compare stored
 * with chosen values, and compute the private chat window's geometry. They share no state and can
 * be called in any order.
 */
#include "SettingsRules.h"

#include <algorithm>

int FrameRateRadio(int avFrameRate) {
    switch (avFrameRate) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 3:
            return 2;
        default:
            return 3;
    }
}

int FrameRateOfRadio(int radio) {
    static constexpr int kRates[kFrameRateRadios] = {1, 2, 3, 6};
    // An invalid radio gives 0, which SettingsNotices reads as no choice and does not report.
    return radio >= 0 && radio < kFrameRateRadios ? kRates[radio] : 0;
}

int AudioListEntry(int stored, int devices) {
    if (stored < 0 || devices <= 0) return 0;
    // Entry 0 is the default device, so indexes shift by one: with 3 devices, stored 1 gives entry
    // 2 and stored 5 falls back to entry 1.
    return stored < devices ? stored + 1 : 1;
}

int VideoListEntry(int stored, int devices) {
    if (devices <= 0) return -1;
    return stored >= 0 && stored < devices ? stored : 0;
}

int ClampAvQuant(int value) {
    return std::clamp(value, kAvQuantMin, kAvQuantMax);
}

std::vector<SettingsNotice> SettingsNotices(const AvSettings& stored, const AvSettings& chosen) {
    std::vector<SettingsNotice> out;
    if (chosen.audioDev != stored.audioDev) out.push_back({3, chosen.audioDev});
    if (chosen.videoDev != stored.videoDev) out.push_back({4, chosen.videoDev});
    if (chosen.frameRate != 0 && chosen.frameRate != stored.frameRate) out.push_back({2, chosen.frameRate});
    if (chosen.quant != stored.quant) out.push_back({1, chosen.quant});
    return out;
}

PrivateChatLayout LayoutPrivateChat(int width, int panelHeight, int buttonWidth, int buttonHeight,
                                    bool verdict) {
    PrivateChatLayout l;
    l.buttonY = panelHeight + 3;
    if (verdict) {
        // Three equal gaps: width 300 with 80 pixel buttons leaves 140, so gap = 46, passX = 46
        // and closeX = 174. The max keeps the gap at 0 in a window too narrow for both.
        const int gap = std::max(0, width - 2 * buttonWidth) / 3;
        l.passX = gap;
        l.closeX = width - gap - buttonWidth;
    } else {
        l.passX = -1;
        l.closeX = (width - buttonWidth) / 2;
    }
    l.clientHeight = l.buttonY + buttonHeight + 4;
    return l;
}

int PrivateChatClientWidth(int wantedWidth) {
    // A wanted width of 100 gives 139 + 8 = 147, and 200 gives 204 + 8 = 212.
    return (wantedWidth <= 100 ? 139 : wantedWidth + 4) + 8;
}
