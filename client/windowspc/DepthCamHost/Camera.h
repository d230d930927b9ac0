#pragma once
// The helper's camera: reads the depth source on a frame thread, puts the
// chosen picture behind the person, writes each frame into the mapping and
// reports gestures.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DepthSource.h"
#include "MessageCenter.h"
#include "Segmentation.h"
#include "ShareMemroyServer.h"

namespace krdch {

class CCamera : public CShareMemroyServer {
public:
    CCamera();
    ~CCamera() override;

    void SetMessageCenter(IMessageSink* sink) { m_sink = sink; }
    // The source to use; null: the one the environment names.
    void SetSource(std::unique_ptr<IDepthSource> source) { m_source = std::move(source); }
    bool Init(unsigned width, unsigned height);
    void SetBackGroundPictureId(int n);
    // Any thread, repeatedly.
    virtual void Stop();

    unsigned Width() const { return m_unWidth; }
    unsigned Height() const { return m_unHeight; }
    // Loads the wanted picture when it differs from the one in use; 1 when
    // it tried. Runs on the frame thread (tests call it directly).
    int UpdateSegmentationImage();
    // The picture in use at the frame size (BGR), empty when none.
    const std::vector<unsigned char>& Background() const { return m_bg; }
    std::string WantedPicture();
    // Writes one processed frame and reports its gestures (frame thread).
    void ProcessFrame(const DepthFrame& f);
    int PictureLoads() const { return m_loads; }

    static constexpr unsigned kMode = 3;  // blended; pictures load only in this mode

private:
    void FrameThread();

    std::unique_ptr<IDepthSource> m_source;
    unsigned m_unWidth = 640;
    unsigned m_unHeight = 480;
    unsigned m_mode = kMode;
    std::thread m_thread;
    std::atomic<bool> m_bRunning{false};
    std::mutex m_stopLock;
    bool m_stopped = false;
    std::string m_BGImageFileWanted;
    std::string m_BGImageFileInuse;
    std::mutex m_lock;
    std::vector<unsigned char> m_bg;
    std::vector<unsigned char> m_out;
    CGestureTracker m_gestures;
    IMessageSink* m_sink = nullptr;
    int m_loads = 0;
};

extern const char* const kDefaultBackground;

}  // namespace krdch
