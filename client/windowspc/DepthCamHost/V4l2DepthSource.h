#pragma once
// A depth camera seen through V4L2: one capture node offering 16-bit depth
// (Z16) and a colour node of the same device, told apart from other
// cameras by their bus information.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DepthSource.h"

namespace krdch {

struct V4l2NodeInfo {
    std::string path;
    std::string busInfo;
    std::vector<uint32_t> pixelFormats;  // what the node captures, in its order
};

struct V4l2DepthPair {
    std::string depthNode;
    std::string colourNode;
    uint32_t colourFormat = 0;
};

// The capture nodes under `dir` ("video*" character devices that answer
// VIDIOC_QUERYCAP as capture devices). Nodes that cannot be opened are
// left out.
std::vector<V4l2NodeInfo> ListV4l2Nodes(const std::string& dir = "/dev");

// The first node offering Z16 and, on the same bus, another node with a
// colour format we can convert; false when there is none.
bool ChooseDepthPair(const std::vector<V4l2NodeInfo>& nodes, V4l2DepthPair* pair);

// Colour formats we convert, best first.
bool IsSupportedColourFormat(uint32_t fourcc);

// Depth of sw x sh (rows `srcStride` bytes apart) scaled by nearest
// neighbour to dw x dh; depth values are kept as they are.
void ScaleDepthNearest(const uint8_t* src, int sw, int sh, int srcStride, uint16_t* dst, int dw, int dh);

// A colour picture in a V4L2 format to BGRA of dw x dh. False for a format
// we do not convert or a buffer too short for its size.
bool ColourToBgra(uint32_t fourcc, const uint8_t* src, size_t srcLen, int sw, int sh, int srcStride, uint8_t* dst,
                  int dw, int dh);

class CV4l2DepthSource : public IDepthSource {
public:
    explicit CV4l2DepthSource(V4l2DepthPair pair);
    ~CV4l2DepthSource() override;
    bool Open(int width, int height) override;
    bool NextFrame(DepthFrame* frame, int timeoutMs) override;
    void Close() override;

private:
    struct Stream;
    V4l2DepthPair m_pair;
    std::unique_ptr<Stream> m_depth;
    std::unique_ptr<Stream> m_colour;
    int m_width = 0;
    int m_height = 0;
};

}  // namespace krdch
