/*
 * Runs the camera pipeline on one frame thread: load the wanted background if it changed, fetch a
 * depth frame, blend the picture behind the person, write the result to the shared mapping and
 * send gestures to the sink. Other threads only change the wanted picture name, under m_lock, and
 * the frame thread picks it up before its next frame. Init has to succeed before frames flow, and
 * Stop ends the thread before releasing what it uses.
 */
#include "Camera.h"

#include <chrono>
#include <cstdio>

#include "DepthCamLog.h"
#include "KRAvImage.h"

namespace krdch {

const char* const kDefaultBackground = "VirtualPicture/background_vga.bmp";

CCamera::CCamera() : m_BGImageFileWanted(kDefaultBackground) {}

CCamera::~CCamera() {
    Stop();
}

// A size outside 1..1024 by 1..768 is replaced as a whole: 1280x720 becomes 640x480, not 1024x720.
// The running flag is set before the thread starts, or its loop could end at once.
bool CCamera::Init(unsigned width, unsigned height) {
    DebugOut("CCamera::Init unWidth = %u unHeight = %u", width, height);
    if (width >= 1 && width <= 1024 && height >= 1 && height <= 768) {
        m_unWidth = width;
        m_unHeight = height;
    } else {
        m_unWidth = 640;
        m_unHeight = 480;
    }
    if (!m_source) m_source = CreateDepthSource();
    if (!m_source) {
        DebugOut("DepthCamHost CCamera::Init called, no depth camera");
        return false;
    }
    if (!m_source->Open(static_cast<int>(m_unWidth), static_cast<int>(m_unHeight))) {
        DebugOut("DepthCamHost CCamera::Init called, m_pp->Init failed");
        return false;
    }
    if (!CShareMemroyServer::Init()) {
        m_source->Close();
        return false;
    }
    m_bRunning = true;
    m_thread = std::thread(&CCamera::FrameThread, this);
    return true;
}

std::string CCamera::WantedPicture() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_BGImageFileWanted;
}

void CCamera::SetBackGroundPictureId(int n) {
    char path[512];
    snprintf(path, sizeof path, "%s/%d.bmp", "VirtualPicture", n);
    // Opened only to see whether the file exists; the frame thread reads it later. With n = 3 the
    // path is VirtualPicture/3.bmp, and a missing file selects the default.
    FILE* f = fopen(path, "rb");
    std::lock_guard<std::mutex> g(m_lock);
    if (f) {
        fclose(f);
        m_BGImageFileWanted = path;
        DebugOut("file %s is used for background", path);
    } else {
        m_BGImageFileWanted = kDefaultBackground;
    }
}

int CCamera::UpdateSegmentationImage() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_mode != 3 || m_BGImageFileWanted == m_BGImageFileInuse) return 0;
    // Recorded before loading, so an unreadable picture is tried once and not again on every
    // frame. Until another name is wanted the background then stays empty.
    m_BGImageFileInuse = m_BGImageFileWanted;
    DebugOut("CCamera::UpdateSegmentationImage used m_BGImageFileInuse = %s \n", m_BGImageFileInuse.c_str());
    m_bg.clear();
    ++m_loads;
    std::vector<unsigned char> pic;
    int w = 0, h = 0, bits = 0;
    if (!ReadBmpFile(m_BGImageFileInuse.c_str(), &pic, &w, &h, &bits) || bits != 24 || w <= 0 || h <= 0) {
        DebugOut("UtilImage::Read  decoder.IsValid() == false\n");
        return 1;
    }
    // Three bytes per pixel at the frame size, 921600 for 640x480, so ProcessFrame can use the
    // picture without scaling it each time.
    std::vector<unsigned char> scaled(size_t(m_unWidth) * m_unHeight * 3);
    if (unsigned(w) == m_unWidth && unsigned(h) == m_unHeight) {
        scaled = std::move(pic);
    } else {
        BmpZoomParam z{};
        z.nSrcWidth = w;
        z.nSrcHeight = h;
        z.pSrcData = pic.data();
        z.nDstWidth = static_cast<int32_t>(m_unWidth);
        z.nDstHeight = static_cast<int32_t>(m_unHeight);
        z.pDstData = scaled.data();
        z.nBits = 24;
        if (!BmpZoom(z)) {
            DebugOut("UtilImage::Read  converter.IsValid() == false\n");
            return 1;
        }
    }
    m_bg = std::move(scaled);
    DebugOut("UtilImage::Read  success \n");
    return 1;
}

void CCamera::ProcessFrame(const DepthFrame& f) {
    // The background is held at the configured size only, so a frame of another size is dropped,
    // gestures included.
    if (f.width != int(m_unWidth) || f.height != int(m_unHeight)) return;
    m_out.resize(size_t(f.width) * f.height * 4);
    {
        std::lock_guard<std::mutex> g(m_lock);
        // A null background tells ReplaceBackground that there is no picture, as after a failed
        // load.
        const unsigned char* bg = (m_mode != 0 && !m_bg.empty()) ? m_bg.data() : nullptr;
        ReplaceBackground(f, bg, m_out.data());
    }
    if (IsConnected()) WriteFrame(m_out.data(), m_unWidth, m_unHeight);
    // Runs outside m_lock and whether or not a reader is connected. The gesture number indexes
    // kText, so it must be 0 to 2.
    for (int g : m_gestures.Feed(f)) {
        static const char* const kText[] = {"Hand Move Left\n", "Hand Move Right\n", "Hand Circle\n"};
        DebugOut("%s", kText[g]);
        if (m_sink) m_sink->SendMessage(TYPE_POSE_GESTURE, g);
    }
}

void CCamera::FrameThread() {
    DepthFrame f;
    while (m_bRunning) {
        UpdateSegmentationImage();
        if (!m_source->NextFrame(&f, 1000)) {
            DebugOut("CCamera::FrameThread no frame");
            // A frame that fails to come ends the thread for good; it stays joinable until Stop.
            break;
        }
        ProcessFrame(f);
    }
}

// A second caller waits for the first and then returns. The frame thread must not call this, as it
// would join itself. The join comes before closing the source and the mapping because the thread
// uses both.
void CCamera::Stop() {
    std::lock_guard<std::mutex> s(m_stopLock);
    if (m_stopped) return;
    m_stopped = true;
    m_bRunning = false;
    if (m_thread.joinable()) m_thread.join();
    if (m_source) m_source->Close();
    Disconnect();
}

}  // namespace krdch
