/*
 * Two sources feed one frame callback. InitCap stores the callback and OpenCamera picks the path:
 * OpenCameraDx opens a device through FFmpeg and starts CaptureThread, whose pictures pass through
 * OnBuffer, while OpenCamera3D starts a helper process and CollectionThread, which reads pictures
 * from shared memory. Both paths limit the rate with CameraRateAllows, crop with CropCameraFrame
 * and end in Deliver on the source's own thread. A thread is stopped by setting its atomic flag
 * and joining it, which must happen before the callback, shared memory or helper it uses is
 * replaced.
 */
#include "KRDXCamera.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "DepthCamHostMessagePack.h"
#include "DepthCamLink.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "V4l2DepthSource.h"

std::atomic<uint8_t> CCameraIFace::m_byFrameRate{12};

namespace {
std::mutex g_settingsLock;
std::function<bool()> g_terminalWorks;
std::string g_programFolder;
std::atomic<int> g_answerLimitMs{30000};

// The monotonic clock keeps wall-time changes out of the rate limit. The value wraps after about
// 49.7 days, so only differences between ticks are meaningful.
uint32_t TickMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// Rounds a row up to a multiple of 4 bytes: 638 pixels take 1914 bytes and give 1916, while 640
// give 1920 with no padding.
size_t RowBytes(int width) {
    return (size_t(width) * 3 + 3) & ~size_t(3);
}

// Every capture device in the order an index names it. TAVREN_CAMERA_INPUT
// ("FORMAT:NAME", several separated by '|') stands in for the V4L2 cameras.
// A synthetic depth source of the helper adds an entry of its own, as a
// plugged-in depth camera would.
std::vector<CameraDeviceInfo> Devices() {
    std::vector<CameraDeviceInfo> out;
    const char* input = getenv("TAVREN_CAMERA_INPUT");
    if (input && *input) {
        std::string all = input;
        // With "a:b|c:d" the pieces start at 0 and 4; then start becomes 8, past the size of 7,
        // and the loop ends. Empty pieces are skipped and take no index.
        for (size_t start = 0; start <= all.size();) {
            size_t end = all.find('|', start);
            if (end == std::string::npos) end = all.size();
            const std::string one = all.substr(start, end - start);
            if (!one.empty()) {
                CameraDeviceInfo d;
                d.description = one;
                // Splits at the first colon only, so a name may hold further colons. A piece
                // without one keeps an empty format, which OpenCameraDx refuses.
                if (size_t c = one.find(':'); c != std::string::npos) {
                    d.format = one.substr(0, c);
                    d.name = one.substr(c + 1);
                }
                out.push_back(std::move(d));
            }
            start = end + 1;
        }
    } else {
        avdevice_register_all();
        const AVInputFormat* fmt = av_find_input_format("video4linux2");
        AVDeviceInfoList* list = nullptr;
        if (fmt && avdevice_list_input_sources(fmt, nullptr, nullptr, &list) >= 0 && list) {
            krdch::V4l2DepthPair pair;
            const bool haveDepth = list->nb_devices > 0 && krdch::ChooseDepthPair(krdch::ListV4l2Nodes(), &pair);
            for (int i = 0; i < list->nb_devices; ++i) {
                const AVDeviceInfo* dev = list->devices[i];
                CameraDeviceInfo d;
                d.format = "video4linux2";
                d.name = dev->device_name;
                d.description = dev->device_description ? dev->device_description : dev->device_name;
                d.depth = haveDepth && (d.name == pair.colourNode || d.name == pair.depthNode);
                out.push_back(std::move(d));
            }
        }
        avdevice_free_list_devices(&list);
    }
    // Appended last, so the indexes of the entries before it stay the same. Its format stays
    // empty, so it can't be opened as a plain camera.
    if (const char* src = getenv("TAVREN_DEPTHCAM_SOURCE"); src && strncmp(src, "synthetic:", 10) == 0) {
        CameraDeviceInfo d;
        d.description = std::string("Depth camera (") + src + ")";
        d.depth = true;
        out.push_back(std::move(d));
    }
    return out;
}
}  // namespace

void CCameraIFace::SetTerminalWorks(std::function<bool()> works) {
    std::lock_guard<std::mutex> g(g_settingsLock);
    g_terminalWorks = std::move(works);
}

bool CCameraIFace::TerminalWorks() {
    std::function<bool()> f;
    {
        // The function is copied out and called without the lock, so it may take its time or call
        // SetTerminalWorks itself without a deadlock.
        std::lock_guard<std::mutex> g(g_settingsLock);
        f = g_terminalWorks;
    }
    return !f || f();
}

void CCameraIFace::SetCallback(CameraFrameCallback cb, const CameraParam& param) {
    m_callback = cb;
    m_param = param;
}

void CCameraIFace::Deliver(const CameraFrame& f) {
    if (!TerminalWorks()) return;
    if (m_callback) m_callback(&f, &m_param);
}

// Rate 12 gives a gap of 83 ms. With last = 0xFFFFFFF0 and now = 0x50 the unsigned difference is
// 96, so the buffer passes although now is the smaller number.
bool CameraRateAllows(uint32_t last, uint32_t now, uint8_t rate) {
    if (rate == 0) return true;
    return now - last >= 1000u / rate;
}

// `a` is height divided by width. For 640 x 480 (r = 0.75), a = 1 keeps 480 columns from column
// 80, and a = 0.5625 keeps 360 rows from row 60. A result in `buf` lasts only until the next call
// that uses the same buffer.
CameraFrame CropCameraFrame(const unsigned char* src, int w, int h, double a, bool turn,
                            std::vector<unsigned char>* buf) {
    CameraFrame f;
    const size_t stride = RowBytes(w);
    const double r = double(h) / w;
    if (a <= 0 || std::fabs(a - r) < 1e-9) {
        f.width = w;
        f.height = h;
        f.size = static_cast<uint32_t>(stride * h);
        f.data = src;
        return f;
    }
    if (a > r) {
        int nw = static_cast<int>(std::lround(h / a));
        int left = (w - nw) / 2;
        size_t ns = RowBytes(nw);
        if (buf->size() < ns * h) buf->resize(ns * h);
        for (int y = 0; y < h; ++y) {
            const unsigned char* s = src + size_t(turn ? h - 1 - y : y) * stride + size_t(left) * 3;
            unsigned char* d = buf->data() + size_t(y) * ns;
            memcpy(d, s, size_t(nw) * 3);
            // Clears the padding, which could otherwise keep bytes of an earlier picture.
            memset(d + size_t(nw) * 3, 0, ns - size_t(nw) * 3);
        }
        f.width = nw;
        f.height = h;
        f.size = static_cast<uint32_t>(ns * h);
        f.data = buf->data();
        return f;
    }
    int nh = static_cast<int>(std::lround(w * a));
    int skip = (h - nh) / 2;
    f.width = w;
    f.height = nh;
    f.size = static_cast<uint32_t>(stride * nh);
    if (!turn) {
        f.data = src + size_t(skip) * stride;
        return f;
    }
    if (buf->size() < stride * nh) buf->resize(stride * nh);
    // For 360 rows cut from 480, row 0 comes from source row 60 + 360 - 1 = 419 and row 359 from
    // row 60.
    for (int y = 0; y < nh; ++y)
        memcpy(buf->data() + size_t(y) * stride, src + size_t(skip + nh - 1 - y) * stride, stride);
    f.data = buf->data();
    return f;
}

// Defined here, where the shared-memory and helper classes are complete; the header only declares
// them, which is not enough for the unique_ptr members.
CKRDXCamera::CKRDXCamera() = default;

// Both threads are joined before the members go, because they use this object and destroying a
// joinable std::thread ends the program.
CKRDXCamera::~CKRDXCamera() {
    StopCapture();
    StopCollection();
    if (m_helper) m_helper->End(2000);
}

void CKRDXCamera::SetProgramFolder(const std::string& folder) {
    std::lock_guard<std::mutex> g(g_settingsLock);
    g_programFolder = folder;
}

void CKRDXCamera::SetHelperAnswerLimit(int ms) {
    g_answerLimitMs = ms;
}

std::vector<std::string> CKRDXCamera::ListDevices() {
    std::vector<std::string> out;
    for (auto& d : Devices()) out.push_back(d.description);
    return out;
}

std::vector<CameraDeviceInfo> CKRDXCamera::ListDeviceInfo() { return Devices(); }

int CKRDXCamera::InitCap(CameraFrameCallback cb, const CameraParam& param, int mode) {
    if (m_opening3D) return 0;
    // The threads read the callback and its record: none runs while they change.
    StopCapture();
    StopCollection();
    SetCallback(cb, param);
    KRLOG("CKRDXCamera::InitCap", 0, "InitCap called");
    m_index = param.deviceIndex.value_or(0);
    return OpenCamera(m_index, mode, param.width.value_or(640), param.height.value_or(480));
}

int CKRDXCamera::ReStartCap(int deviceIndex, int mode) {
    if (m_opening3D) return 0;
    if (m_mode == MODE_CAPTURE) Close();
    m_mode = mode;
    m_index = deviceIndex;
    KRLOG("CKRDXCamera::ReInitCap", 0, "ReInitCap called");
    return OpenCamera(deviceIndex, mode, 640, 480);
}

int CKRDXCamera::OpenCamera(int index, int mode, int width, int height) {
    m_mode = mode;
    int r;
    if (mode == MODE_CAPTURE) {
        r = OpenCameraDx(index);
        KRLOG("CKRDXCamera::OpenCamera", r ? 0 : 6, r ? "OpenCameraDx success" : "OpenCameraDx failed");
    } else {
        r = OpenCamera3D(width, height);
        KRLOG("CKRDXCamera::OpenCamera", r ? 0 : 6, r ? "OpenCamera3D success" : "OpenCamera3D failed");
    }
    return r;
}

void CKRDXCamera::Close() {
    StopCapture();
}

// Reading clears the flag, so one loss is reported once.
bool CKRDXCamera::CheckLostDevice() {
    return m_lost.exchange(false);
}

// libavformat polls this during blocking calls and gives up when it returns 1, so that StopCapture
// need not wait for a stuck read.
static int InterruptCb(void* opaque) {
    return static_cast<std::atomic<bool>*>(opaque)->load() ? 1 : 0;
}

int CKRDXCamera::OpenCameraDx(int index) {
    std::lock_guard<std::mutex> g(m_camLock);
    auto devices = Devices();
    // No device at all counts as handled: the view shows the notice and the result is 1, although
    // no capture thread runs.
    if (devices.empty()) {
        if (m_param.view) m_param.view->ShowNotice(kNoCameraText);
        return 1;
    }
    if (index < 0 || size_t(index) >= devices.size()) return 0;
    StopCapture();
    avdevice_register_all();
    // An entry without a format (a synthetic depth source) has no plain picture.
    const std::string name = devices[index].name, fmtName = devices[index].format;
    if (fmtName.empty()) return 0;
    const AVInputFormat* fmt = av_find_input_format(fmtName.c_str());
    if (!fmt) return 0;
    // Cleared before the open, because StopCapture above left it set and InterruptCb would ask for
    // the open to be aborted.
    m_captureStop = false;
    m_lost = false;
    AVFormatContext* fc = avformat_alloc_context();
    fc->interrupt_callback.callback = InterruptCb;
    fc->interrupt_callback.opaque = &m_captureStop;
    // On failure avformat_open_input frees the context itself, so nothing is left to release here.
    if (avformat_open_input(&fc, name.c_str(), fmt, nullptr) < 0) return 0;
    int stream = -1;
    const AVCodec* codec = nullptr;
    AVCodecContext* dc = nullptr;
    if (avformat_find_stream_info(fc, nullptr) >= 0)
        stream = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream >= 0 && codec) {
        dc = avcodec_alloc_context3(codec);
        if (avcodec_parameters_to_context(dc, fc->streams[stream]->codecpar) < 0 ||
            avcodec_open2(dc, codec, nullptr) < 0)
            avcodec_free_context(&dc);
    }
    // avcodec_free_context sets dc to null, so this one test covers a missing stream, a missing
    // decoder and a failed open.
    if (!dc) {
        avformat_close_input(&fc);
        return 0;
    }
    m_width = dc->width;
    m_height = dc->height;
    m_bits = 24;
    m_haveLast = false;
    // From here the thread owns fc and dc and frees them when it ends. m_haveLast is reset while
    // no capture thread runs, so the first picture passes the rate limit.
    m_capture = std::thread(&CKRDXCamera::CaptureThread, this, fc, dc, stream);
    return 1;
}

void CKRDXCamera::CaptureThread(void* fcv, void* dcv, int stream) {
    auto* fc = static_cast<AVFormatContext*>(fcv);
    auto* dc = static_cast<AVCodecContext*>(dcv);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* fr = av_frame_alloc();
    SwsContext* sws = nullptr;
    std::vector<unsigned char> buf;
    while (!m_captureStop) {
        int r = av_read_frame(fc, pkt);
        // No packet is ready yet, which is not a loss; the short sleep keeps the loop from
        // spinning.
        if (r == AVERROR(EAGAIN)) {
            usleep(5000);
            continue;
        }
        if (r < 0) {
            // The device went away (ENODEV, EIO) or the input ended.
            if (!m_captureStop) m_lost = true;
            break;
        }
        if (pkt->stream_index == stream && avcodec_send_packet(dc, pkt) >= 0) {
            while (avcodec_receive_frame(dc, fr) >= 0) {
                const int w = fr->width, h = fr->height;
                sws = sws_getCachedContext(sws, w, h, AVPixelFormat(fr->format), w, h, AV_PIX_FMT_BGR24,
                                           SWS_POINT, nullptr, nullptr, nullptr);
                if (!sws) continue;
                const size_t stride = RowBytes(w);
                buf.assign(stride * h, 0);
                // Bottom-up rows, as capture buffers come.
                uint8_t* dst[4] = {buf.data() + stride * (h - 1), nullptr, nullptr, nullptr};
                // The negative stride writes upwards from the last row: at 640 x 480 the top row
                // goes to byte 1920 x 479 = 919680 and the bottom row to byte 0.
                int dstStride[4] = {-static_cast<int>(stride), 0, 0, 0};
                sws_scale(sws, fr->data, fr->linesize, 0, h, dst, dstStride);
                OnBuffer(TickMs(), buf.data(), w, h);
            }
        }
        av_packet_unref(pkt);
    }
    sws_freeContext(sws);
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&dc);
    avformat_close_input(&fc);
}

// The gap counts from the last forwarded buffer, not the last received one. With buffers at 0, 33,
// 67 and 100 ms and rate 12, those at 0 and 100 pass, which makes about 10 a second.
void CKRDXCamera::OnBuffer(uint32_t tick, const unsigned char* data, int width, int height) {
    if (m_haveLast && !CameraRateAllows(m_lastTick, tick, m_byFrameRate)) return;
    m_haveLast = true;
    m_lastTick = tick;
    CameraFrame f = CropCameraFrame(data, width, height, m_crop, true, &m_cropBuf);
    Deliver(f);
}

// Called on the capture thread itself, as from the frame callback, it only sets the flag, since a
// thread can't join itself.
void CKRDXCamera::StopCapture() {
    m_captureStop = true;
    if (m_capture.joinable() && m_capture.get_id() != std::this_thread::get_id()) m_capture.join();
}

void CKRDXCamera::StopCollection() {
    m_stop = true;
    if (m_collect.joinable()) m_collect.join();
}

void CKRDXCamera::StopDepth() {
    StopCollection();
    if (m_helper) m_helper->End(2000);
}

int CKRDXCamera::HelperExitCode() const {
    return m_helper ? m_helper->ExitCode() : -1;
}

int CKRDXCamera::OpenCamera3D(int width, int height) {
    KRLOG("CKRDXCamera", 0, "OpenCamera3D called");
    // The exchange lets one caller in, and a second gets 0 at once. Mark clears the flag on every
    // later return path.
    if (m_opening3D.exchange(true)) return 0;
    struct Mark {
        std::atomic<bool>& f;
        ~Mark() { f = false; }
    } mark{m_opening3D};
    StopCollection();
    if (m_helper) m_helper->End(2000);
    CShareMemroyClient::RemoveStale();
    m_shm = std::make_unique<CShareMemroyClient>();
    m_helper = std::make_unique<CDepthCamHostProcess>();
    std::string folder;
    {
        std::lock_guard<std::mutex> g(g_settingsLock);
        folder = g_programFolder.empty() ? krplat::ProgramFolder() : g_programFolder;
    }
    bool started = m_helper->Start(folder, width, height);
    // Cleared after StopCollection set it and before the thread starts, which would otherwise give
    // up immediately.
    m_stop = false;
    m_collect = std::thread(&CKRDXCamera::CollectionThread, this);
    if (!started) {
        KRLOG("CKRDXCamera", 6, "OpenCamera3D CreateProcess failed");
        return 0;
    }
    KRLOG("CKRDXCamera", 0, "OpenCamera3D CreateProcess success");
    bool ok = false;
    if (m_center) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_answerLimitMs.load());
        for (;;) {
            int type = 0, param = 0;
            char* text = nullptr;
            int r = m_center->GetMessage(&type, &param, &text);
            delete[] text;
            if (r < 0 || !m_center->IsRunning()) break;
            if (r == 1 && type == TYPE_CAMERA_READY) {
                ok = true;
                break;
            }
            if (r == 1 && type == TYPE_CAMERA_FAILED) break;
            if (r == 1 && type == TYPE_CMD_CLOSE) {
                m_center->Stop();
                break;
            }
            // Tested only when no message was read, so an answer the helper sent just before it
            // exited is not missed.
            if (r == 0 && !m_helper->Alive()) break;
            if (std::chrono::steady_clock::now() >= until) {
                // A helper that never answers is not waited for.
                m_helper->End(2000);
                break;
            }
        }
    }
    KRLOG("CKRDXCamera", ok ? 0 : 6,
          ok ? "OpenCamera3D GetProcessMsgReturn success" : "OpenCamera3D GetProcessMsgReturn failed");
    return ok ? 1 : 0;
}

void CKRDXCamera::CollectionThread() {
    KRLOG("CKRDXCamera", 0, "Intel3DVideoCollectionThread 1");
    CDepthCamHostProcess* helper = m_helper.get();
    // Lets both waits below end when a stop is asked for or the helper dies, so that a join
    // doesn't hang on a connection that never comes.
    auto giveUp = [this, helper] { return m_stop.load() || !helper->Alive(); };
    if (!m_shm->Open(giveUp) || !m_shm->WaitConnect(giveUp)) {
        m_stop = true;
        KRLOG("CKRDXCamera", 0, "Intel3DVideoCollectionThread 2");
        return;
    }
    uint32_t last = 0;
    bool haveLast = false;
    std::vector<unsigned char> cropBuf;
    while (!m_stop) {
        {
            std::lock_guard<std::mutex> g(m_threadLock);
            uint32_t now = TickMs();
            if (!haveLast || CameraRateAllows(last, now, m_byFrameRate)) {
                // A lost terminal ends the whole collection until the next OpenCamera3D, whereas
                // the capture path only drops the picture in Deliver.
                if (!TerminalWorks()) {
                    KRLOG("CKRDXCamera", 0, "Intel3DVideoCollectionThread 3");
                    m_stop = true;
                    return;
                }
                const unsigned char* d = nullptr;
                uint32_t w = 0, h = 0;
                if (m_shm->ReadFrame(&d, &w, &h) > 0 && w == 640 && h == 480) {
                    // The callback gets the cropped picture and the preview the whole one. cropBuf
                    // belongs to this thread, apart from the m_cropBuf that OnBuffer uses.
                    CameraFrame f = CropCameraFrame(d, 640, 480, m_crop, false, &cropBuf);
                    Deliver(f);
                    if (m_param.view) m_param.view->ShowPreview(d, 640, 480);
                    // Moves only after an accepted picture, so an empty read or another size is
                    // tried again after about 5 ms rather than a full interval.
                    last = now;
                    haveLast = true;
                }
            }
        }
        usleep(5000);
    }
    KRLOG("CKRDXCamera", 0, "Intel3DVideoCollectionThread 4");
}
