/*
 * Plays a single file by driving slot 2 of a CMciPlayer of its own. Open only probes the file with
 * FFmpeg and keeps its path and length; the first Play creates the CMciPlayer, which later files
 * reuse. TogglePause and Close act on that same slot. Failures come back as negative AVERROR
 * codes.
 */
#include "MciAviPlayer.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <QWidget>
#include <algorithm>
#include <cctype>

#include "KRLog.h"
#include "KRWndMessages.h"
#include "MciPlayer.h"

namespace {

// The stage player's slot that shows video.
constexpr int kVideoSlot = 2;

int ProbeLength(const std::string& path, int64_t* lengthMs) {
    AVFormatContext* ic = nullptr;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + path;
    int r = avformat_open_input(&ic, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (r < 0) return r;
    r = avformat_find_stream_info(ic, nullptr);
    // FFmpeg gives the duration in microseconds and an unknown one as a negative number, which
    // leaves the caller's 0 in place. Adding 500 rounds to the nearest millisecond: 1234567
    // becomes 1235.
    if (r >= 0 && ic->duration > 0) *lengthMs = (ic->duration + 500) / 1000;
    avformat_close_input(&ic);
    return r < 0 ? r : 0;
}

}  // namespace

CMciAviPlayer::CMciAviPlayer() = default;

CMciAviPlayer::~CMciAviPlayer() {
    Close();
}

int CMciAviPlayer::Open(HWND window, const char* file) {
    if (!file || !*file) return AVERROR(EINVAL);
    // The former file is closed before the new one is probed, so after a failed Open nothing is
    // open and Play returns EBADF.
    Close();
    int64_t length = 0;
    const int r = ProbeLength(file, &length);
    KRLOG("CMciAviPlayer", 0, "open %s alias thevideo: %d\n", file, r);
    if (r != 0) return r;
    m_hWnd = window;
    m_path = file;
    m_nLength = length;
    std::string lower = m_path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    m_bAvi = lower.find(".avi") != std::string::npos;
    m_bOpen = true;
    m_bPaused = false;
    if (auto* w = dynamic_cast<QWidget*>(krgui::FromHandle(window))) {
        // Height goes in the high word and width in the low word: 640 x 480 gives 0x01E00280.
        const LPARAM size = (static_cast<LPARAM>(w->height() & 0xFFFF) << 16) | (w->width() & 0xFFFF);
        krgui::SendMessage(window, WM_SIZE, 0, size);
    }
    return 0;
}

int CMciAviPlayer::Play() {
    if (!m_bOpen) return AVERROR(EBADF);
    KRLOG("CMciAviPlayer", 0, "%s\n", m_bAvi ? "play thevideo window" : "play thevideo");
    if (!m_player) {
        // A player of our own: the stage's player stays the process's one.
        CMciPlayer* stage = g_pMciPlayer;
        m_player = std::make_unique<CMciPlayer>(m_hWnd);
        // The constructor has just pointed g_pMciPlayer at the new object.
        g_pMciPlayer = stage;
    }
    m_player->Play(kVideoSlot, m_path.c_str(), nullptr, false, 0);
    if (auto* w = dynamic_cast<QWidget*>(krgui::FromHandle(m_hWnd))) w->update();
    m_bPaused = false;
    // CMciPlayer::Play returns nothing; an empty slot, with id 0, is how its failure shows.
    return m_player->DeviceId(kVideoSlot) != 0 ? 0 : AVERROR(EIO);
}

int CMciAviPlayer::TogglePause() {
    KRLOG("CMciAviPlayer", 0, "%s\n", m_bPaused ? "resume thevideo" : "pause thevideo");
    if (!m_player || !m_player->TogglePause(kVideoSlot)) return AVERROR(EBADF);
    m_bPaused = !m_bPaused;
    return 0;
}

int CMciAviPlayer::Close() {
    // Closing twice is harmless. The CMciPlayer itself stays for the next Play.
    if (!m_bOpen) return 0;
    KRLOG("CMciAviPlayer", 0, "close thevideo\n");
    if (m_player) m_player->CloseSlot(kVideoSlot);
    m_bOpen = false;
    m_bPaused = false;
    return 0;
}

unsigned CMciAviPlayer::DeviceId() const {
    return m_player ? m_player->DeviceId(kVideoSlot) : 0;
}

void MciAviDestroyWindow(HWND hwnd) {
    krgui::SendMessage(hwnd, WM_DESTROY, 0, 0);
}
