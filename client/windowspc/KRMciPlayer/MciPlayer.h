#pragma once
// The stage's media player: three slots, two for sound effects and one for
// video, each holding at most one open device (a file being played). Sound
// goes to the sound server, one stream per open slot; the video of the
// video slot is shown in a top-level window with a caption that tells the
// position and length. When a file has played to its end, the owner window
// receives MM_MCINOTIFY (wParam MCI_NOTIFY_SUCCESSFUL, lParam the device
// id); the owner runs timer kMciTitleTimer and calls UpdateTitle on it.
//
// All operations run on the GUI thread.

#include <QImage>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "KRWindow.h"

constexpr WPARAM MCI_NOTIFY_SUCCESSFUL = 1;
constexpr unsigned kMciTitleTimer = 1130;
constexpr int kMciSlots = 3;

// The device kind of a file by its extension (case-insensitive):
// "MPEGVideo" or "AVIVideo", nullptr when it is not played; `video` tells
// whether it is shown as video.
const char* MciDeviceType(const char* path, bool* video);
// A duration as "[d天][h小时][m分]s秒" (rounded to seconds); empty for 0.
std::string MciDurationText(int64_t ms);
// The video window's caption "title (position / length)".
std::string MciTitleText(const char* title, int64_t positionMs, int64_t lengthMs);
// Where the video window goes in the work area: centred (a negative
// corner becomes 0) and 2 pixels smaller than the picture.
QRect MciVideoWindowRect(const QRect& workArea, int width, int height);

// The video window: shows the pictures posted to it, scaled to its size.
class CMciVideoWnd : public krgui::KRWnd<QWidget> {
public:
    explicit CMciVideoWnd(QWidget* owner);
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    const QImage& Picture() const { return m_picture; }
    int Pictures() const { return m_pictures; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QImage m_picture;
    int m_pictures = 0;
};

class CMciPlayer {
public:
    explicit CMciPlayer(HWND owner);
    ~CMciPlayer();
    CMciPlayer(const CMciPlayer&) = delete;
    CMciPlayer& operator=(const CMciPlayer&) = delete;

    // Opens and plays `path` in `slot` (0 to 2); `title` names the video
    // window (null: the file name); `repeat` plays it again at its end;
    // `startMs` above 0 starts there.
    void Play(int slot, const char* path, const char* title, bool repeat, int startMs);
    void CloseSlot(int slot);
    // Closes the device; the slot that held it (3 when none).
    int CloseDevice(unsigned deviceId);
    // The slot holding the device, 3 when none.
    int FindSlot(unsigned deviceId) const;
    // Pauses or resumes the slot's device; false when the slot is empty.
    bool TogglePause(int slot);
    bool IsPaused(int slot) const;
    // The length of the slot's file in ms, 0 when unknown or empty.
    int64_t LengthMs(int slot) const;
    // The current slot's volume, 0 to 1000 (larger values become 1000).
    void SetVolume(int volume);
    // Rewrites the video window's caption.
    void UpdateTitle();

    unsigned DeviceId(int slot) const;
    int CurrentSlot() const { return m_curSlot; }
    int Volume(int slot) const;
    // PCM bytes the slot's device has played.
    int64_t BytesPlayed(int slot) const;
    // Where the slot's device plays, in ms.
    int64_t PositionMs(int slot) const;
    CMciVideoWnd* VideoWindow() const { return m_videoWnd; }
    int LastError() const { return m_lastError; }

private:
    struct Device;
    void EndVideoState();
    void CloseDeviceOf(int slot);
    void LogError(const char* what);

    HWND m_owner;
    std::unique_ptr<Device> m_slots[kMciSlots];
    int m_lastError = 0;
    std::string m_title;
    bool m_hasTitle = false;
    CMciVideoWnd* m_videoWnd = nullptr;
    int m_curSlot = 255;
};

extern CMciPlayer* g_pMciPlayer;
