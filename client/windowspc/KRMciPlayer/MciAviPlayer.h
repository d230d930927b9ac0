#pragma once
// Plays one media file for a window under the device alias "thevideo": open,
// play, pause and resume, close, on top of the stage's media player (its
// video slot). GUI thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "KRWindow.h"

class CMciPlayer;

class CMciAviPlayer {
public:
    CMciAviPlayer();
    ~CMciAviPlayer();
    CMciAviPlayer(const CMciAviPlayer&) = delete;
    CMciAviPlayer& operator=(const CMciAviPlayer&) = delete;

    // Opens `file` for `window`, reads its length and sends the window
    // WM_SIZE with its client size. 0 on success, else the error (negative).
    int Open(HWND window, const char* file);
    // "play thevideo window" for an AVI file, else "play thevideo";
    // repaints the window. 0 on success.
    int Play();
    // "resume thevideo" when paused, else "pause thevideo". 0 on success.
    int TogglePause();
    // "close thevideo".
    int Close();

    unsigned DeviceId() const;
    int64_t LengthMs() const { return m_nLength; }
    bool IsAvi() const { return m_bAvi; }
    bool IsPaused() const { return m_bPaused; }
    // The player under it (null before the first Play).
    CMciPlayer* Player() const { return m_player.get(); }

private:
    HWND m_hWnd = 0;
    std::string m_path;
    bool m_bOpen = false;
    int64_t m_nLength = 0;
    bool m_bAvi = false;
    bool m_bPaused = false;
    std::unique_ptr<CMciPlayer> m_player;
};

// The window callback of the player's source: sends WM_DESTROY to `hwnd`.
void MciAviDestroyWindow(HWND hwnd);
