#pragma once
// What the helper reads from a depth camera: colour and depth pictures of
// the same size, aligned pixel for pixel.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace krdch {

struct DepthFrame {
    int width = 0;
    int height = 0;
    int64_t timeMs = 0;             // capture time, monotonic
    std::vector<uint8_t> bgra;      // width x height x 4
    std::vector<uint16_t> depthMm;  // width x height, 0 = unknown
};

class IDepthSource {
public:
    virtual ~IDepthSource() = default;
    virtual bool Open(int width, int height) = 0;
    // False on a time-out or a failed device.
    virtual bool NextFrame(DepthFrame* frame, int timeoutMs) = 0;
    virtual void Close() = 0;
};

// A scripted scene: a far wall, a person nearer, hands nearest. The script
// is one of "still", "drift", "left", "right", "circle", "circle2" (both
// hands), "sequence" (left, right, circle), "fail" (Open fails) and "stall"
// (Open never returns). Frames come every 33 ms of scene time; `paced`
// makes NextFrame keep to that in real time.
class CSyntheticDepthSource : public IDepthSource {
public:
    explicit CSyntheticDepthSource(std::string script, bool paced = true);
    bool Open(int width, int height) override;
    bool NextFrame(DepthFrame* frame, int timeoutMs) override;
    void Close() override {}

    // Scene values, for tests.
    static constexpr uint16_t kWallMm = 3000;
    static constexpr uint16_t kPersonMm = 1500;
    static constexpr uint16_t kHandMm = 800;
    static constexpr int kFrameMs = 33;
    // The person's box and one hand's square at scene time t.
    static void PersonBox(int w, int h, int* x0, int* y0, int* x1, int* y1);
    bool HandAt(int hand, int64_t t, int* cx, int* cy) const;
    int HandHalf() const { return m_width / 32 + 1; }

private:
    std::string m_script;
    bool m_paced;
    int m_width = 0;
    int m_height = 0;
    int64_t m_index = 0;
    int64_t m_startMs = 0;
};

// The source TAVREN_DEPTHCAM_SOURCE names ("synthetic:<script>"); without
// it the first V4L2 depth device; null when there is none.
std::unique_ptr<IDepthSource> CreateDepthSource();

}  // namespace krdch
