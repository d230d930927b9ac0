#pragma once
// The settings dialog's and the private chat window's decisions that need
// no window: which list entry and radio button a stored value selects, what
// OK tells the stage, and where the chat window's panel and buttons go.
// Free of Qt.

#include <vector>

// The quality value's range (slider, edit and spin).
constexpr int kAvQuantMin = 40;
constexpr int kAvQuantMax = 240;
// The minutes after which the local video window closes.
constexpr int kVideoMinutesMin = 1;
constexpr int kVideoMinutesMax = 999;

// The frame-rate radio buttons in order ("超流畅", "流畅", "良好", "普通")
// and the AvFrameRate each stands for.
constexpr int kFrameRateRadios = 4;
// The radio of a stored AvFrameRate: 1, 2 and 3 their own, anything else
// the last ("普通").
int FrameRateRadio(int avFrameRate);
// The AvFrameRate of a radio: 1, 2, 3 or 6; 0 for none (or out of range).
int FrameRateOfRadio(int radio);

// The audio list holds the system's default device (value -1) first, then
// the devices by index. The entry a stored AudioInputDev selects: the
// default for -1 (or below), the device's own entry, and the first device
// when the index is not below `devices` (the default when there is none).
int AudioListEntry(int stored, int devices);
// The value of an audio list entry (-1 for the default device).
inline int AudioListValue(int entry) {
    return entry - 1;
}
// The video list holds the devices by index; a stored VideoInputDev out of
// range selects 0; -1 for an empty list.
int VideoListEntry(int stored, int devices);
// A quality value brought into 40..240.
int ClampAvQuant(int value);

// One WM_SETTINGS_CHANGED the dialog posts: 1 quality, 2 frame rate, 3
// audio device, 4 video device.
struct SettingsNotice {
    int kind = 0;
    int value = 0;
    bool operator==(const SettingsNotice& o) const { return kind == o.kind && value == o.value; }
};
// The stored and the chosen device and picture values.
struct AvSettings {
    int audioDev = -1;
    int videoDev = 0;
    int frameRate = 6;  // 0: no radio chosen
    int quant = 80;
};
// What OK posts, in order: 3 and 4 for a changed device, 2 for a chosen
// frame rate other than the stored one, 1 for a changed quality.
std::vector<SettingsNotice> SettingsNotices(const AvSettings& stored, const AvSettings& chosen);

// The private chat window's client layout for a client `width`: the panel
// at (0, 0) `width` wide and `panelHeight` high, the buttons 3 pixels below
// it. With the verdict ("测试通过" shown) the pass button stands a third of
// the free width from the left and the other as far from the right; else
// the one button is centred.
struct PrivateChatLayout {
    int passX = 0;  // -1 when hidden
    int closeX = 0;
    int buttonY = 0;
    int clientHeight = 0;  // the panel, the gap, the button row and 4 pixels
};
PrivateChatLayout LayoutPrivateChat(int width, int panelHeight, int buttonWidth, int buttonHeight,
                                    bool verdict);
// The client width the window is first laid out for: a wanted panel width
// of 100 or less gives 139, else the width + 4; plus 8 either way.
int PrivateChatClientWidth(int wantedWidth);
