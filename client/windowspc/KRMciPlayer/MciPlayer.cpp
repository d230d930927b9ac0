/*
 * Plays files in three slots, where each open slot owns a Device that joins a decoder, a
 * PulseAudio stream and, for video, a window. Play probes the file with FFmpeg, opens the sound,
 * builds the window and then starts the decoder, which calls back into Device::Audio and
 * Device::Video. Audio scales the samples and writes them to the stream, while Video posts a copy
 * of each picture to the window, so painting stays on the GUI thread. Device ids tie the end
 * notice sent to the owner to the slot it came from.
 */
#include "MciPlayer.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <pulse/error.h>
#include <pulse/simple.h>

#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <vector>

#include "AppLogFile.h"
#include "KRLog.h"
#include "KRMediaDecoder.h"
#include "KRWndMessages.h"

CMciPlayer* g_pMciPlayer = nullptr;

namespace {

const char* const kAliases[kMciSlots] = {"KR_SE_L", "KR_SE_R", "KR_VCR"};
// Ids start at 1 because FindSlot and DeviceId use 0 for "no device".
std::atomic<unsigned> g_nextDeviceId{1};

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The extension after the last '.' of the file name, or empty.
std::string Extension(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    // Searching from the file name on keeps a dot in a folder out of it: "/a.b/song" has no
    // extension, and neither has "song.".
    const char* dot = std::strrchr(base, '.');
    return dot && dot[1] ? Lower(dot + 1) : std::string();
}

std::string FileName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

std::string AvErrorText(int code) {
    char buf[256] = {0};
    if (av_strerror(code, buf, sizeof(buf)) < 0) std::snprintf(buf, sizeof(buf), "error %d", code);
    return buf;
}

// What a file holds, read before it is played.
struct Probe {
    int width = 0;
    int height = 0;
    int64_t durationMs = 0;
};

int ProbeFile(const char* path, Probe* out) {
    AVFormatContext* ic = nullptr;
    AVDictionary* opts = nullptr;
    // Limits FFmpeg to local files, so a file that refers to a network address cannot make it
    // connect there.
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    // With the explicit prefix, a colon in the file name is not taken for the end of a protocol
    // name.
    const std::string url = std::string("file:") + path;
    int r = avformat_open_input(&ic, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    // avformat_open_input has already freed the context when it fails, so there is nothing to
    // close here.
    if (r < 0) return r;
    r = avformat_find_stream_info(ic, nullptr);
    if (r >= 0) {
        if (ic->duration > 0) out->durationMs = (ic->duration + 500) / 1000;
        const int v = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        // The size is filled in only when FFmpeg has a decoder for the stream. A size of 0 x 0
        // therefore also covers video that cannot be decoded, which is what Play tests for.
        if (v >= 0 && avcodec_find_decoder(ic->streams[v]->codecpar->codec_id)) {
            out->width = ic->streams[v]->codecpar->width;
            out->height = ic->streams[v]->codecpar->height;
        }
    }
    avformat_close_input(&ic);
    return r < 0 ? r : 0;
}

}  // namespace

const char* MciDeviceType(const char* path, bool* video) {
    if (video) *video = false;
    if (!path) return nullptr;
    const std::string ext = Extension(path);
    if (ext == "mp3" || ext == "wma") return "MPEGVideo";
    if (video) *video = true;
    if (ext == "avi") return "AVIVideo";
    static const char* const kVideo[] = {"mpg",  "dat",  "mp4", "3gp", "m4v", "3gpp",
                                         "mp4v", "mpeg", "wmv", "aif", "asf", "mov"};
    for (const char* v : kVideo)
        if (ext == v) return "MPEGVideo";
    if (video) *video = false;
    return nullptr;
}

// Units that are 0 are left out, except the seconds: 3661400 ms rounds to 3661 s and gives
// "1小时1分1秒", while 3600000 ms gives "1小时0秒". Below 500 ms the result is empty, and negative input
// counts as 0.
std::string MciDurationText(int64_t ms) {
    if (ms < 0) ms = 0;
    int64_t s = (ms + 500) / 1000;
    if (s == 0) return std::string();
    std::string t;
    const int64_t d = s / 86400, h = s % 86400 / 3600, m = s % 3600 / 60;
    s %= 60;
    if (d > 0) t += std::to_string(d) + "天";
    if (h > 0) t += std::to_string(h) + "小时";
    if (m > 0) t += std::to_string(m) + "分";
    return t + std::to_string(s) + "秒";
}

std::string MciTitleText(const char* title, int64_t positionMs, int64_t lengthMs) {
    return std::string(title ? title : "") + " (" + MciDurationText(positionMs) + " / " +
           MciDurationText(lengthMs) + ")";
}

// A 640 x 480 picture in a 1024 x 768 area at the origin gives left (1024 - 640 + 2) / 2 = 193,
// top 145 and a size of 638 x 478. The size is kept at 1 or more, so a tiny picture still gives a
// valid rectangle.
QRect MciVideoWindowRect(const QRect& workArea, int width, int height) {
    const int right = workArea.x() + workArea.width();
    const int bottom = workArea.y() + workArea.height();
    const int left = std::max(0, (right - width + 2) / 2);
    const int top = std::max(0, (bottom - height + 2) / 2);
    return QRect(left, top, std::max(1, width - 2), std::max(1, height - 2));
}

CMciVideoWnd::CMciVideoWnd(QWidget* owner) : KRWnd<QWidget>(owner, Qt::Window) {
    // paintEvent covers the whole widget, in black or with the picture, so Qt need not clear the
    // background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

LRESULT CMciVideoWnd::WindowProc(UINT message, WPARAM, LPARAM lParam) {
    if (message != WM_MCI_VIDEO_FRAME) return 0;
    // The message carries ownership of a heap QImage made by Device::Video; the unique_ptr frees
    // it on leaving.
    std::unique_ptr<QImage> img(reinterpret_cast<QImage*>(lParam));
    if (img) {
        m_picture = std::move(*img);
        ++m_pictures;
        update();
    }
    return 0;
}

void CMciVideoWnd::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (m_picture.isNull())
        p.fillRect(rect(), Qt::black);
    else
        p.drawImage(rect(), m_picture);
}

// One open file: its decoder, its sound stream and its video window.
struct CMciPlayer::Device {
    unsigned id = 0;
    HWND owner = 0;
    HWND videoHwnd = 0;
    std::unique_ptr<CMciVideoWnd> window;
    pa_simple* sound = nullptr;
    std::atomic<int> volume{1000};
    std::atomic<int64_t> bytesPlayed{0};
    int64_t durationMs = 0;
    std::unique_ptr<CKRMediaDecoder> decoder;
    std::vector<int16_t> scratch;  // the audio show thread's

    // The reset must be explicit: the stream is freed in this body, and scratch, declared after
    // the decoder, would otherwise be destroyed before it while Audio could still be using it.
    ~Device() {
        // The decoder's threads end before the stream and window they use.
        decoder.reset();
        if (sound) pa_simple_free(sound);
    }

    static int Audio(void* user, int size, unsigned char* data) {
        auto* d = static_cast<Device*>(user);
        // A null pointer is a signal instead of sound. With size 255 the file has ended: draining
        // first lets the buffered tail be heard before the owner is told. The notice is posted,
        // not sent, because this does not run on the GUI thread.
        if (!data) {
            if (size == 255) {
                int err = 0;
                if (d->sound) pa_simple_drain(d->sound, &err);
                krgui::PostMessage(d->owner, MM_MCINOTIFY, MCI_NOTIFY_SUCCESSFUL, static_cast<LPARAM>(d->id));
            }
            return 0;
        }
        // Counts 16-bit values of both channels together, since one factor applies to left and
        // right alike.
        const size_t n = static_cast<size_t>(size) / 2;
        d->scratch.resize(n);
        const auto* in = reinterpret_cast<const int16_t*>(data);
        const int vol = d->volume.load();
        // The product is computed as int, where 32767 * 1000 still fits. As the volume is at most
        // 1000, the result fits 16 bits again: -20000 at volume 500 becomes -10000.
        for (size_t i = 0; i < n; ++i) d->scratch[i] = static_cast<int16_t>(in[i] * vol / 1000);
        int err = 0;
        if (d->sound) pa_simple_write(d->sound, d->scratch.data(), n * 2, &err);
        // Counts what the decoder delivered, even when there is no stream to write to.
        d->bytesPlayed.fetch_add(size);
        return 0;
    }

    static int Video(void* user, int width, int height, unsigned char* data) {
        auto* d = static_cast<Device*>(user);
        if (!data || !d->videoHwnd) return 0;
        // The inner QImage only borrows the decoder's buffer, with rows of width * 3 bytes. The
        // deep copy is needed because the window paints after this call has returned.
        auto* img = new QImage(QImage(data, width, height, width * 3, QImage::Format_BGR888).copy());
        if (!krgui::PostMessage(d->videoHwnd, WM_MCI_VIDEO_FRAME, 0, reinterpret_cast<LPARAM>(img),
                                &krgui::FreeDelete<QImage>))
            delete img;
        return 0;
    }
};

// The newest player becomes the global one. The destructor clears the global only if it still
// points to that object, so a caller may restore an earlier player after constructing this one.
CMciPlayer::CMciPlayer(HWND owner) : m_owner(owner) {
    g_pMciPlayer = this;
}

CMciPlayer::~CMciPlayer() {
    // Comes before the slots are emptied, because m_videoWnd points to a window owned by one of
    // the Devices.
    EndVideoState();
    for (int s = 0; s < kMciSlots; ++s) m_slots[s].reset();
    if (g_pMciPlayer == this) g_pMciPlayer = nullptr;
}

void CMciPlayer::LogError(const char* what) {
    if (m_lastError == 0) return;
    const std::string text = AvErrorText(m_lastError);
    AppLogFilePrintf("%s 时错误: %d %s", what, m_lastError, text.c_str());
    KRLOG("CMciPlayer", 6, "%s 时错误: %d %s\n", what, m_lastError, text.c_str());
    // Cleared once reported, so that a later call does not log the same error again.
    m_lastError = 0;
}

void CMciPlayer::EndVideoState() {
    if (krgui::KRWndBase* owner = krgui::FromHandle(m_owner)) owner->KillTimer(kMciTitleTimer);
    // 255 lies outside the slot range and means that no slot is current; SetVolume and UpdateTitle
    // then do nothing.
    m_curSlot = 255;
    m_videoWnd = nullptr;
    m_title.clear();
    m_hasTitle = false;
}

void CMciPlayer::CloseDeviceOf(int slot) {
    // The video state must not outlive its window.
    if (slot == m_curSlot && m_videoWnd) EndVideoState();
    if (slot == m_curSlot) m_curSlot = 255;
    m_slots[slot].reset();
}

void CMciPlayer::Play(int slot, const char* path, const char* title, bool repeat, int startMs) {
    if (!path || Extension(path).empty() || slot < 0 || slot > 2) return;
    // The slot is emptied before the new file is checked, so an unknown extension or a failed
    // probe leaves it closed instead of playing the old file on.
    if (m_slots[slot]) CloseSlot(slot);
    bool video = false;
    const char* type = MciDeviceType(path, &video);
    if (!type) {
        KRLOG("CMciPlayer", 1, "no MCI type for the extension of %s\n", path);
        return;
    }
    KRLOG("CMciPlayer", 0, "open type %s alias %s: %s\n", type, kAliases[slot], path);
    Probe probe;
    char what[64];
    std::snprintf(what, sizeof(what), "open %s", kAliases[slot]);
    if ((m_lastError = ProbeFile(path, &probe)) != 0) {
        LogError(what);
        return;
    }
    auto dev = std::make_unique<Device>();
    // Each opening takes a new id. An end notice still queued from the slot's former file then
    // matches no device in FindSlot.
    dev->id = g_nextDeviceId.fetch_add(1);
    dev->owner = m_owner;
    dev->durationMs = probe.durationMs;
    {
        pa_sample_spec ss{PA_SAMPLE_S16LE, 44100, 2};
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        // Asks for about 200 ms of buffered sound: 8820 frames of 4 bytes, or 35280 bytes. Volume
        // is applied before the write, so a change is heard only after what is already buffered.
        // The fields set to -1 leave the choice to the server.
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(200000, &ss));
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        int err = 0;
        dev->sound = pa_simple_new(nullptr, "Tavren", PA_STREAM_PLAYBACK, nullptr, kAliases[slot], &ss,
                                   nullptr, &attr, &err);
        // Not fatal: the file plays on in silence, as Audio tests for a null stream. The code is
        // PulseAudio's own, so LogError, which formats FFmpeg codes, cannot report it.
        if (!dev->sound) {
            AppLogFilePrintf("%s 时错误: %d %s", what, err, pa_strerror(err));
            KRLOG("CMciPlayer", 6, "%s 时错误: %d %s\n", what, err, pa_strerror(err));
        }
    }
    QWidget* ownerWidget = dynamic_cast<QWidget*>(krgui::FromHandle(m_owner));
    if (video) {
        // Without a picture that can be decoded, the user is warned and the file goes on as sound
        // only. The warning is modal, so playing starts after it is dismissed.
        if (probe.width <= 0 || probe.height <= 0) {
            m_lastError = AVERROR_DECODER_NOT_FOUND;
            LogError("mciSendCommand MCI_DGV_STATUS_HWND");
            const QString text = QString::fromUtf8("播放的视频文件格式不支持，视频不能显示。\n\n %1")
                                     .arg(QString::fromUtf8(path));
            QMessageBox::warning(ownerWidget, QString::fromUtf8("视频不能显示"), text);
            video = false;
        } else {
            dev->window = std::make_unique<CMciVideoWnd>(ownerWidget);
            dev->videoHwnd = dev->window->GetSafeHwnd();
            m_videoWnd = dev->window.get();
            m_curSlot = slot;
            m_hasTitle = true;
            m_title = title && *title ? std::string(title) : FileName(path);
            if (m_title.empty()) m_title = "VCR播放";
            // Stands in for the work area when there is no primary screen.
            QRect work(0, 0, 1024, 768);
            if (QScreen* screen = QGuiApplication::primaryScreen()) work = screen->availableGeometry();
            m_videoWnd->setGeometry(MciVideoWindowRect(work, probe.width, probe.height));
            m_videoWnd->show();
            if (krgui::KRWndBase* owner = krgui::FromHandle(m_owner)) owner->SetTimer(kMciTitleTimer, 1000);
        }
    } else {
        m_curSlot = slot;
    }
    KRMediaDecoderParams prm;
    prm.path = path;
    prm.startMs = startMs > 0 ? startMs : 0;
    prm.repeat = repeat;
    prm.hasVideo = video;
    prm.width = video ? probe.width : 0;
    prm.height = video ? probe.height : 0;
    prm.sampleRate = 44100.0;
    prm.channels = 2;
    prm.audio = &Device::Audio;
    prm.video = &Device::Video;
    // Stays valid when dev moves into the slot below, since only the pointer moves and the Device
    // keeps its address.
    prm.user = dev.get();
    dev->decoder = std::make_unique<CKRMediaDecoder>(prm);
    // Must come before UpdateTitle, which reaches the decoder through m_slots.
    m_slots[slot] = std::move(dev);
    if (video) UpdateTitle();
    // Start reports only true or false, so EAGAIN is put in for the log. The Device is already in
    // its slot by now and has to be taken out again, along with its window.
    if (!m_slots[slot]->decoder->Start()) {
        m_lastError = AVERROR(EAGAIN);
        std::snprintf(what, sizeof(what), "play %s", kAliases[slot]);
        LogError(what);
        CloseDeviceOf(slot);
    }
}

void CMciPlayer::CloseSlot(int slot) {
    if (slot < 0 || slot >= kMciSlots || !m_slots[slot]) return;
    KRLOG("CMciPlayer", 0, "close %s\n", kAliases[slot]);
    CloseDeviceOf(slot);
}

// Takes the id that MM_MCINOTIFY carries in lParam. An id whose device is already gone returns 3
// and closes nothing.
int CMciPlayer::CloseDevice(unsigned deviceId) {
    const int slot = FindSlot(deviceId);
    if (slot >= kMciSlots) {
        KRLOG("CMciPlayer", 1, "close %d: no such device\n", static_cast<int>(deviceId));
        return slot;
    }
    CloseDeviceOf(slot);
    return slot;
}

int CMciPlayer::FindSlot(unsigned deviceId) const {
    for (int s = 0; s < kMciSlots; ++s)
        if (deviceId && m_slots[s] && m_slots[s]->id == deviceId) return s;
    return kMciSlots;
}

void CMciPlayer::SetVolume(int volume) {
    if (m_curSlot < 0 || m_curSlot >= kMciSlots || !m_slots[m_curSlot]) return;
    // The limit keeps the scaling in Device::Audio within 16 bits. The value belongs to the open
    // device: the next file played starts at 1000 again.
    m_slots[m_curSlot]->volume.store(std::clamp(volume, 0, 1000));
}

void CMciPlayer::UpdateTitle() {
    if (!m_videoWnd || !m_hasTitle || m_curSlot < 0 || m_curSlot >= kMciSlots || !m_slots[m_curSlot]) return;
    const Device& d = *m_slots[m_curSlot];
    // The decoder's own length comes first; the one probed before playing fills in while the
    // decoder has none.
    int64_t length = d.decoder->DurationMs();
    if (length <= 0) length = d.durationMs;
    m_videoWnd->setWindowTitle(
        QString::fromStdString(MciTitleText(m_title.c_str(), d.decoder->PositionMs(), length)));
}

bool CMciPlayer::TogglePause(int slot) {
    if (slot < 0 || slot >= kMciSlots || !m_slots[slot] || !m_slots[slot]->decoder) return false;
    m_slots[slot]->decoder->TogglePause();
    return true;
}

bool CMciPlayer::IsPaused(int slot) const {
    return slot >= 0 && slot < kMciSlots && m_slots[slot] && m_slots[slot]->decoder &&
           m_slots[slot]->decoder->Paused();
}

int64_t CMciPlayer::LengthMs(int slot) const {
    return slot >= 0 && slot < kMciSlots && m_slots[slot] ? m_slots[slot]->durationMs : 0;
}

unsigned CMciPlayer::DeviceId(int slot) const {
    return slot >= 0 && slot < kMciSlots && m_slots[slot] ? m_slots[slot]->id : 0;
}

// -1 marks an empty slot, as 0 is a valid volume.
int CMciPlayer::Volume(int slot) const {
    return slot >= 0 && slot < kMciSlots && m_slots[slot] ? m_slots[slot]->volume.load() : -1;
}

int64_t CMciPlayer::BytesPlayed(int slot) const {
    return slot >= 0 && slot < kMciSlots && m_slots[slot] ? m_slots[slot]->bytesPlayed.load() : 0;
}

int64_t CMciPlayer::PositionMs(int slot) const {
    return slot >= 0 && slot < kMciSlots && m_slots[slot] ? m_slots[slot]->decoder->PositionMs() : 0;
}
