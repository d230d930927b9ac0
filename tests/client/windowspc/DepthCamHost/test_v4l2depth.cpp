// The V4L2 depth device: which nodes make a depth camera, and the
// conversions from the nodes' pictures to the helper's frames.

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DepthSource.h"
#include "V4l2DepthSource.h"

using namespace krdch;

namespace {

// Checks how capture nodes are paired into one depth camera, how nodes are listed, and how depth
// and colour pictures are converted. The pairing and conversion tests run on hand-built data, so
// they need no camera. The listing test uses a temporary folder, and the factory test skips itself
// when the machine lists a node. The format aliases here feed both the pairing table and the
// conversion tests.
constexpr uint32_t Z16 = V4L2_PIX_FMT_Z16;
constexpr uint32_t YUYV = V4L2_PIX_FMT_YUYV;
constexpr uint32_t BGR3 = V4L2_PIX_FMT_BGR24;
constexpr uint32_t MJPG = V4L2_PIX_FMT_MJPEG;
constexpr uint32_t GREY = V4L2_PIX_FMT_GREY;

struct PairCase {
    const char* name;
    std::vector<V4l2NodeInfo> nodes;
    bool found;
    // The depth, colour and format fields are compared only when found is true, so failing rows
    // carry empty strings and 0 as fillers.
    const char* depth;
    const char* colour;
    uint32_t format;
};

// A pair needs a Z16 node and a different node with the same non-empty bus text that offers an
// uncompressed colour format. In the BGR row, /dev/video3 wins over /dev/video0 although it comes
// later, because BGR3 ranks above YUYV.
TEST(V4l2DepthPair, ChoosesDepthAndColourOfOneDevice) {
    const PairCase cases[] = {
        {"depth and colour on one bus",
         {{"/dev/video0", "usb-1", {YUYV}}, {"/dev/video2", "usb-1", {Z16}}},
         true, "/dev/video2", "/dev/video0", YUYV},
        {"colour of another camera is not taken",
         {{"/dev/video0", "usb-9", {YUYV}}, {"/dev/video2", "usb-1", {Z16}}},
         false, "", "", 0},
        {"no depth node",
         {{"/dev/video0", "usb-1", {YUYV, MJPG}}, {"/dev/video1", "usb-1", {GREY}}},
         false, "", "", 0},
        {"only compressed colour",
         {{"/dev/video0", "usb-1", {MJPG}}, {"/dev/video2", "usb-1", {Z16}}},
         false, "", "", 0},
        {"the depth node is not its own colour node",
         {{"/dev/video2", "usb-1", {Z16, YUYV}}},
         false, "", "", 0},
        {"empty bus information pairs nothing",
         {{"/dev/video0", "", {YUYV}}, {"/dev/video2", "", {Z16}}},
         false, "", "", 0},
        {"packed BGR preferred over YUYV, whichever node comes first",
         {{"/dev/video0", "usb-1", {YUYV}}, {"/dev/video1", "usb-1", {Z16}}, {"/dev/video3", "usb-1", {MJPG, BGR3}}},
         true, "/dev/video1", "/dev/video3", BGR3},
        {"second camera with depth after a plain webcam",
         {{"/dev/video0", "pci-0", {YUYV}}, {"/dev/video4", "usb-2", {YUYV}}, {"/dev/video5", "usb-2", {Z16}}},
         true, "/dev/video5", "/dev/video4", YUYV},
    };
    for (const auto& c : cases) {
        V4l2DepthPair p;
        EXPECT_EQ(ChooseDepthPair(c.nodes, &p), c.found) << c.name;
        if (!c.found) continue;
        EXPECT_EQ(p.depthNode, c.depth) << c.name;
        EXPECT_EQ(p.colourNode, c.colour) << c.name;
        EXPECT_EQ(p.colourFormat, c.format) << c.name;
    }
}

TEST(V4l2DepthNodes, SkipsWhatIsNotACaptureDevice) {
    EXPECT_TRUE(ListV4l2Nodes("/nonexistent-folder").empty());
    char tmpl[] = "/tmp/v4l2nodesXXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // A plain file and a character device that is no camera, both named like nodes.
    FILE* f = fopen((dir + "/video0").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // A link to /dev/null gives a real character device without the root rights that mknod would
    // need.
    ASSERT_EQ(symlink("/dev/null", (dir + "/video1").c_str()), 0);
    EXPECT_TRUE(ListV4l2Nodes(dir).empty());
    // rmdir removes only an empty folder, so both entries go first.
    unlink((dir + "/video0").c_str());
    unlink((dir + "/video1").c_str());
    rmdir(dir.c_str());
}

TEST(V4l2DepthNodes, NoDeviceGivesNoSource) {
    if (!ListV4l2Nodes().empty()) GTEST_SKIP() << "this machine has cameras";
    // An inherited value could select a source and defeat the null check, so the variable is
    // cleared first.
    unsetenv("TAVREN_DEPTHCAM_SOURCE");
    EXPECT_EQ(CreateDepthSource(), nullptr);
    setenv("TAVREN_DEPTHCAM_SOURCE", "synthetic:still", 1);
    EXPECT_NE(CreateDepthSource(), nullptr);
    // The environment belongs to the whole process, so the setting is removed before other tests
    // run.
    unsetenv("TAVREN_DEPTHCAM_SOURCE");
}

TEST(V4l2DepthConvert, DepthScaledToColourSizeOverPaddedRows) {
    // 2 x 2 depth with 2 bytes of padding per row, to 4 x 4.
    const int sw = 2, sh = 2, stride = 6;
    // The 0xEE fill makes padding visible: a reader that ignored the stride would start row 1 at
    // byte 4 and get 0xEEEE (61166), which is not an expected value.
    std::vector<uint8_t> src(size_t(stride) * sh, 0xEE);
    const uint16_t vals[4] = {100, 2000, 0, 65535};
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) {
            uint16_t v = vals[y * sw + x];
            // Z16 samples are little-endian: 2000 is 0x07D0 and is stored as D0 07.
            src[size_t(y) * stride + x * 2] = uint8_t(v & 0xFF);
            src[size_t(y) * stride + x * 2 + 1] = uint8_t(v >> 8);
        }
    std::vector<uint16_t> dst(16, 1);
    ScaleDepthNearest(src.data(), sw, sh, stride, dst.data(), 4, 4);
    // Each source sample fills a 2 x 2 block. Nothing is blended, so 0 and 65535 sit side by side
    // unchanged, and the initial 1 in dst would reveal an unwritten pixel.
    const uint16_t want[16] = {100, 100, 2000, 2000, 100, 100, 2000, 2000, 0, 0, 65535, 65535, 0, 0, 65535, 65535};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(dst[i], want[i]) << i;

    // Down to 1 x 1 takes the top-left sample.
    uint16_t one = 7;
    ScaleDepthNearest(src.data(), sw, sh, stride, &one, 1, 1);
    EXPECT_EQ(one, 100);
}

TEST(V4l2DepthConvert, ColourFormatsToBgra) {
    const int w = 4, h = 2;
    // BGR24 with padded rows: a red left half and a blue right half.
    const int stride = w * 3 + 4;
    std::vector<uint8_t> bgr(size_t(stride) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &bgr[size_t(y) * stride + x * 3];
            // BGR24 keeps blue in byte 0 and red in byte 2.
            if (x < 2) p[2] = 255; else p[0] = 255;
        }
    std::vector<uint8_t> out(size_t(w) * h * 4, 0);
    ASSERT_TRUE(ColourToBgra(BGR3, bgr.data(), bgr.size(), w, h, stride, out.data(), w, h));
    EXPECT_EQ(out[2], 255);  // red at (0,0)
    EXPECT_EQ(out[0], 0);
    // Output rows are tightly packed at 4 bytes a pixel, so pixel (3,0) starts at byte 12.
    EXPECT_EQ(out[3 * 4 + 0], 255);  // blue at (3,0)
    EXPECT_EQ(out[3 * 4 + 2], 0);

    // YUYV mid grey stays grey.
    std::vector<uint8_t> yuyv(size_t(w) * 2 * h);
    for (size_t i = 0; i < yuyv.size(); i += 2) {
        // Even bytes are luma and odd bytes chroma, where 128 means no colour. With video-range
        // luma, (126 - 16) * 255 / 219 is about 128; the tolerance of 4 leaves room for rounding.
        yuyv[i] = 126;
        yuyv[i + 1] = 128;
    }
    // The buffer still holds the red pixel from the BGR step, so a conversion that wrote nothing
    // would fail the grey check.
    ASSERT_TRUE(ColourToBgra(YUYV, yuyv.data(), yuyv.size(), w, h, w * 2, out.data(), w, h));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], 128, 4) << c;

    // Refused: compressed, a short buffer, rows narrower than the width.
    EXPECT_FALSE(ColourToBgra(MJPG, yuyv.data(), yuyv.size(), w, h, w * 2, out.data(), w, h));
    // A 4 x 2 YUYV picture needs 4 * 2 * 2 = 16 bytes; 15 must be refused.
    EXPECT_FALSE(ColourToBgra(YUYV, yuyv.data(), yuyv.size() - 1, w, h, w * 2, out.data(), w, h));
    // The stride given is 4 bytes, but a row of 4 YUYV pixels takes 8.
    EXPECT_FALSE(ColourToBgra(YUYV, yuyv.data(), yuyv.size(), w, h, w, out.data(), w, h));
    EXPECT_FALSE(IsSupportedColourFormat(MJPG));
    EXPECT_TRUE(IsSupportedColourFormat(V4L2_PIX_FMT_NV12));
}

// After a failed Open the object must stay usable: NextFrame reports failure, and Close may be
// called repeatedly.
TEST(V4l2DepthSource, MissingNodesFailToOpen) {
    CV4l2DepthSource s({"/nonexistent/video9", "/nonexistent/video8", YUYV});
    EXPECT_FALSE(s.Open(640, 480));
    DepthFrame f;
    EXPECT_FALSE(s.NextFrame(&f, 10));
    s.Close();
    s.Close();
}

}  // namespace
