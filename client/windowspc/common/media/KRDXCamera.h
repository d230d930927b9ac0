#pragma once
// The member's own camera: a capture device read through libavdevice, or
// the depth-camera helper's frames. Every picture reaches one frame
// callback, limited to the lesson's frame rate and optionally cropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class CMessageCenter;
class CShareMemroyClient;
class CDepthCamHostProcess;

// Where the camera shows things: the notify window's text and the preview
// window's picture. The GUI's implementation posts to the GUI thread.
class ICameraView {
public:
    virtual ~ICameraView() = default;
    virtual void ShowNotice(const std::string& text) = 0;
    // 24-bit picture, top row first, rows of width x 3 bytes padded to 4.
    virtual void ShowPreview(const unsigned char* bgr, int width, int height) = 0;
};

struct CameraParam {
    ICameraView* view = nullptr;
    std::optional<int> deviceIndex;
    std::optional<int> width;  // asked of the depth camera; 640 x 480 without
    std::optional<int> height;
    void* user = nullptr;
};

struct CameraFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t size = 0;
    const unsigned char* data = nullptr;  // valid during the call only
    uint32_t reserved = 0;
};

typedef void (*CameraFrameCallback)(const CameraFrame* frame, const CameraParam* param);

class CCameraIFace {
public:
    virtual ~CCameraIFace() = default;
    // Frame-rate limit of every camera; 0 means no limit.
    static std::atomic<uint8_t> m_byFrameRate;
    // Whether the terminal's connection works; frames are delivered only
    // while it does. Unset: no terminal, nothing holds them back.
    static void SetTerminalWorks(std::function<bool()> works);
    static bool TerminalWorks();
    void SetCallback(CameraFrameCallback cb, const CameraParam& param);

protected:
    void Deliver(const CameraFrame& f);
    int m_width = 320;
    int m_height = 240;
    int m_bits = 24;
    CameraFrameCallback m_callback = nullptr;
    CameraParam m_param;
};

// Whether a buffer at tick `now` is forwarded after one at `last`
// (unsigned difference, so across a wrap too).
bool CameraRateAllows(uint32_t last, uint32_t now, uint8_t rate);

// Crops a 24-bit picture (rows padded to 4) to height/width = `aspect`
// (0: none). `turn` reverses the row order. The result points into `src`
// or into `buf`.
CameraFrame CropCameraFrame(const unsigned char* src, int width, int height, double aspect, bool turn,
                            std::vector<unsigned char>* buf);

// One capture device as the camera lists it: what libavdevice opens (no
// format: nothing to open as a plain camera) and its description. `depth`
// marks the depth camera the helper reads (a Z16 node beside a colour node
// of the same bus, or the helper's synthetic source).
struct CameraDeviceInfo {
    std::string format;
    std::string name;
    std::string description;
    bool depth = false;
};

class CKRDXCamera : public CCameraIFace {
public:
    enum { MODE_DEPTH = 0, MODE_CAPTURE = 1 };
    static constexpr const char* kNoCameraText = "没有找到摄像设备.";

    CKRDXCamera();
    ~CKRDXCamera() override;

    int InitCap(CameraFrameCallback cb, const CameraParam& param, int mode);
    int ReStartCap(int deviceIndex, int mode);
    int OpenCamera(int index, int mode, int width, int height);
    void SetCropAspectRatio(double ratio) { m_crop = ratio; }
    void SetMessageCenter(CMessageCenter* mc) {
        if (mc) m_center = mc;
    }
    void Close();
    // Ends the depth camera's collection and the helper this camera started.
    void StopDepth();
    bool CheckLostDevice();

    // Capture devices: their descriptions; the index is a position here.
    static std::vector<std::string> ListDevices();
    static std::vector<CameraDeviceInfo> ListDeviceInfo();
    // Where the helper program lies (default: the program folder).
    static void SetProgramFolder(const std::string& folder);
    // How long the helper may take for its first answer.
    static void SetHelperAnswerLimit(int ms);

    // A buffer from the capture thread (bottom-up rows); public for tests.
    void OnBuffer(uint32_t tick, const unsigned char* data, int width, int height);
    int HelperExitCode() const;
    bool Opening3D() const { return m_opening3D; }
    // The depth-camera collection runs (not yet stopped).
    bool Collecting() const { return !m_stop; }

private:
    int OpenCameraDx(int index);
    int OpenCamera3D(int width, int height);
    void CaptureThread(void* fmtCtx, void* decCtx, int stream);
    void CollectionThread();
    void StopCapture();
    void StopCollection();

    std::mutex m_camLock;
    int m_mode = MODE_CAPTURE;
    int m_index = 0;
    std::atomic<double> m_crop{0};
    std::vector<unsigned char> m_cropBuf;
    uint32_t m_lastTick = 0;
    bool m_haveLast = false;

    std::thread m_capture;
    std::atomic<bool> m_captureStop{false};
    std::atomic<bool> m_lost{false};

    CMessageCenter* m_center = nullptr;
    std::unique_ptr<CShareMemroyClient> m_shm;
    std::unique_ptr<CDepthCamHostProcess> m_helper;
    std::thread m_collect;
    std::atomic<bool> m_stop{false};
    std::mutex m_threadLock;
    std::atomic<bool> m_opening3D{false};
};
