// The camera: frame-rate limit and crop tables, the lavfi input through the
// real capture code, and the depth mode against the real helper program.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "KRTestNet.h"
#include "DepthCamHostMessagePack.h"
#include "DepthCamLink.h"
#include "KRAvImage.h"
#include "KRDXCamera.h"

namespace fs = std::filesystem;

namespace {

// Checks the rate and crop functions by table, then capture from a generated lavfi picture, then
// depth mode, where a helper process passes pictures through shared memory. Frames come back
// through OnFrame, which stores them in the running fixture's Got by way of g_got, while notices
// land in the Recorder given as the view. Both are filled under a lock, because the tests poll
// with WaitFor while capture is running. SetUp has to run before a camera opens, and delivery has
// to be over before TearDown clears g_got.
struct Recorder : ICameraView {
    std::mutex lock;
    std::vector<std::string> notices;
    int previews = 0;
    void ShowNotice(const std::string& t) override {
        std::lock_guard<std::mutex> g(lock);
        notices.push_back(t);
    }
    void ShowPreview(const unsigned char*, int, int) override {
        std::lock_guard<std::mutex> g(lock);
        ++previews;
    }
};

// The stored CameraFrame copies hold just a pointer to the pixels, which may not outlive the
// callback, so firstBytes keeps a real copy of the first picture.
struct Got {
    std::mutex lock;
    std::vector<CameraFrame> frames;
    std::vector<unsigned char> firstBytes;
};
// OnFrame is a plain function and cannot capture the fixture, so it finds its target here and uses
// it without a null check.
Got* g_got = nullptr;

void OnFrame(const CameraFrame* f, const CameraParam*) {
    std::lock_guard<std::mutex> g(g_got->lock);
    if (g_got->frames.empty()) g_got->firstBytes.assign(f->data, f->data + f->size);
    g_got->frames.push_back(*f);
}

// The condition is tested before the clock, so one that already holds succeeds without sleeping,
// and a failure means it was still false at the deadline.
template <class Pred>
bool WaitFor(Pred p, int seconds = 15) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!p()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

size_t Frames() {
    std::lock_guard<std::mutex> g(g_got->lock);
    return g_got->frames.size();
}

class CameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_got = &m_got;
        // The rate and the terminal function are static and outlive a test; setting them here
        // undoes, for example, the rate of 0 that the lavfi test leaves behind.
        CCameraIFace::m_byFrameRate = 12;
        CCameraIFace::SetTerminalWorks(nullptr);
    }
    void TearDown() override {
        CCameraIFace::SetTerminalWorks(nullptr);
        unsetenv("TAVREN_CAMERA_INPUT");
        g_got = nullptr;
    }
    Got m_got;
    Recorder m_view;
};

// At 12 frames a second the gap is 1000 / 12, about 83 ms, so 80 ms is refused and 84 ms passes.
// The unsigned difference survives the counter's wrap: 0x44 - 0xFFFFFFF0 is 0x54, or 84. A rate of
// 0 means no limit, so even a gap of 0 passes.
TEST(CameraRate, Table) {
    struct Case {
        uint32_t last, now;
        uint8_t rate;
        bool allowed;
    } cases[] = {
        {1000, 1080, 12, false},        {1000, 1084, 12, true},
        {0xFFFFFFF0u, 0x44, 12, true},   // 84 ms across a wrap
        {0xFFFFFFF0u, 0x30, 12, false},  // 64 ms across a wrap
        {1000, 1000, 0, true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.allowed, CameraRateAllows(c.last, c.now, c.rate)) << c.now;
}

TEST(CameraCrop, Table) {
    // Each row holds its row number in every byte.
    auto picture = [](int w, int h) {
        // Rounds a row up to a multiple of 4 bytes: 640 pixels give 1920, which already fits,
        // while 161 pixels give 483 and so 484.
        size_t stride = (size_t(w) * 3 + 3) & ~size_t(3);
        std::vector<unsigned char> p(stride * h);
        for (int y = 0; y < h; ++y) memset(p.data() + stride * y, y & 0xff, stride);
        return p;
    };
    std::vector<unsigned char> buf;
    auto src = picture(640, 480);
    // 480 / 640 is already 0.75, so nothing is cut and the source itself comes back, although
    // turning is asked for.
    CameraFrame f = CropCameraFrame(src.data(), 640, 480, 0.75, true, &buf);
    EXPECT_EQ(src.data(), f.data);
    EXPECT_EQ(640u, f.width);

    // Height over width of 1.0 keeps 480 of the 640 columns, dropping (640 - 480) / 2 = 80 on each
    // side; a row is then 480 * 3 = 1440 bytes.
    f = CropCameraFrame(src.data(), 640, 480, 1.0, true, &buf);
    EXPECT_EQ(480u, f.width);
    EXPECT_EQ(480u, f.height);
    EXPECT_EQ(480u * 1440, f.size);
    EXPECT_EQ(479 & 0xff, f.data[0]) << "rows turned: the last source row first";

    // Column 80 is the first kept: mark it.
    src[80 * 3] = 0xAB;
    f = CropCameraFrame(src.data(), 640, 480, 1.0, false, &buf);
    EXPECT_EQ(0xAB, f.data[0]);

    // A ratio of 0.5 keeps 640 * 0.5 = 320 rows, so (480 - 320) / 2 = 80 go at the top and rows 80
    // to 399 remain. Whole rows need no copy unless they are turned.
    f = CropCameraFrame(src.data(), 640, 480, 0.5, false, &buf);
    EXPECT_EQ(640u, f.width);
    EXPECT_EQ(320u, f.height);
    EXPECT_EQ(src.data() + 80 * 1920, f.data) << "80 rows skipped, pointing into the source";
    f = CropCameraFrame(src.data(), 640, 480, 0.5, true, &buf);
    EXPECT_EQ(399 & 0xff, f.data[0]) << "turned: row 399 first";

    auto narrow = picture(640, 161);
    f = CropCameraFrame(narrow.data(), 640, 161, 1.0, false, &buf);
    EXPECT_EQ(161u, f.width);
    EXPECT_EQ(484u * 161, f.size) << "rows padded to 4 bytes";
}

TEST_F(CameraTest, LavfiInputDeliversBgrFrames) {
    setenv("TAVREN_CAMERA_INPUT", "lavfi:testsrc=size=640x480:rate=25", 1);
    EXPECT_EQ(1u, CKRDXCamera::ListDevices().size());
    // Lifts the rate limit, so the input's 25 frames a second are not thinned out.
    CCameraIFace::m_byFrameRate = 0;
    CKRDXCamera cam;
    CameraParam p;
    p.view = &m_view;
    p.deviceIndex = 0;
    ASSERT_EQ(1, cam.InitCap(OnFrame, p, CKRDXCamera::MODE_CAPTURE));
    ASSERT_TRUE(WaitFor([] { return Frames() >= 3; }));
    // Closing comes before the lock is taken, because OnFrame takes the same lock and a frame in
    // progress must be able to finish.
    cam.Close();
    std::lock_guard<std::mutex> g(m_got.lock);
    EXPECT_EQ(640u, m_got.frames[0].width);
    EXPECT_EQ(480u, m_got.frames[0].height);
    EXPECT_EQ(640u * 480 * 3, m_got.frames[0].size);
    // testsrc's picture is not one colour.
    std::vector<unsigned char> row(m_got.firstBytes.begin(), m_got.firstBytes.begin() + 1920);
    EXPECT_NE(std::count(row.begin(), row.end(), row[0]), 1920);
}

TEST_F(CameraTest, EndedInputIsLostAndTerminalHoldsFrames) {
    setenv("TAVREN_CAMERA_INPUT", "lavfi:testsrc=size=640x480:rate=25:duration=1", 1);
    // Stays false throughout, so the frames of the one-second input must all be held back.
    std::atomic<bool> works{false};
    CCameraIFace::SetTerminalWorks([&] { return works.load(); });
    CKRDXCamera cam;
    CameraParam p;
    p.view = &m_view;
    ASSERT_EQ(1, cam.InitCap(OnFrame, p, CKRDXCamera::MODE_CAPTURE));
    // The input ends: the device counts as lost.
    ASSERT_TRUE(WaitFor([&] { return cam.CheckLostDevice(); }));
    EXPECT_EQ(0u, Frames()) << "nothing while the terminal does not work";
    cam.Close();
}

TEST_F(CameraTest, NoDeviceAtAll) {
    // An input list of no devices: what a machine without a camera shows.
    setenv("TAVREN_CAMERA_INPUT", "", 1);
    if (!CKRDXCamera::ListDevices().empty()) GTEST_SKIP() << "this machine has a camera";
    CKRDXCamera cam;
    CameraParam p;
    p.view = &m_view;
    // Opening reports 1 even without a device; the single notice is what tells the user.
    EXPECT_EQ(1, cam.InitCap(OnFrame, p, CKRDXCamera::MODE_CAPTURE));
    ASSERT_EQ(1u, m_view.notices.size());
    EXPECT_EQ(CKRDXCamera::kNoCameraText, m_view.notices[0]);
}

class DepthModeTest : public CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        // The process id keeps test programs that run at the same time out of each other's folder.
        m_dir = fs::temp_directory_path() / ("dcam_" + std::to_string(getpid()));
        fs::create_directories(m_dir);
        const char* bin = getenv("KR_BIN_DIR");
        ASSERT_NE(nullptr, bin);
        // A link rather than the program itself, so a test can remove it to play a missing helper
        // and leave the built one in place.
        fs::create_symlink(fs::path(bin) / "DepthCamHost", m_dir / "DepthCamHost");
        CKRDXCamera::SetProgramFolder(m_dir.string());
        setenv("TAVREN_DEPTHCAM_PORT", std::to_string(krtest::OwnTcpPort()).c_str(), 1);
        ASSERT_TRUE(m_mc.Initialize());
    }
    void TearDown() override {
        m_mc.Stop();
        // The limit is static; this undoes the short one set by the stalling test.
        CKRDXCamera::SetHelperAnswerLimit(30000);
        unsetenv("TAVREN_DEPTHCAM_PORT");
        unsetenv("TAVREN_DEPTHCAM_SOURCE");
        fs::remove_all(m_dir);
        // The base part comes last because it clears g_got, which OnFrame needs as long as frames
        // can arrive.
        CameraTest::TearDown();
    }
    int Open(CKRDXCamera& cam) {
        CameraParam p;
        p.view = &m_view;
        cam.SetMessageCenter(&m_mc);
        return cam.InitCap(OnFrame, p, CKRDXCamera::MODE_DEPTH);
    }
    fs::path m_dir;
    CMessageCenter m_mc;
};

TEST_F(DepthModeTest, FramesAtTheRateLimitUntilTheTerminalStops) {
    setenv("TAVREN_DEPTHCAM_SOURCE", "synthetic:still", 1);
    std::atomic<bool> works{true};
    CCameraIFace::SetTerminalWorks([&] { return works.load(); });
    CKRDXCamera cam;
    ASSERT_EQ(1, Open(cam));
    ASSERT_TRUE(WaitFor([] { return Frames() >= 3; }));
    {
        std::lock_guard<std::mutex> g(m_got.lock);
        EXPECT_EQ(640u, m_got.frames[0].width);
        EXPECT_EQ(480u, m_got.frames[0].height);
    }
    // The camera is not closed here: the terminal function answering false has to end the
    // collection by itself.
    works = false;
    EXPECT_TRUE(WaitFor([&] { return !cam.Collecting(); })) << "the collection ends with the terminal";
    m_mc.Stop();
}

TEST_F(DepthModeTest, OtherSizesAreNeverDelivered) {
    setenv("TAVREN_DEPTHCAM_SOURCE", "synthetic:still", 1);
    CKRDXCamera cam;
    CameraParam p;
    p.view = &m_view;
    p.width = 320;
    p.height = 240;
    cam.SetMessageCenter(&m_mc);
    ASSERT_EQ(1, cam.InitCap(OnFrame, p, CKRDXCamera::MODE_DEPTH));
    // Watch the helper write 40 frames of 320 x 240 (its sequence counter
    // steps twice a frame): the collection has had several rounds meanwhile.
    int fd = shm_open(DepthCamMapName().c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    void* v = mmap(nullptr, kDepthCamMapSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(MAP_FAILED, v);
    auto* seq = reinterpret_cast<const std::atomic<uint64_t>*>(static_cast<const unsigned char*>(v) +
                                                               kDepthCamSeqOffset);
    EXPECT_TRUE(WaitFor([&] { return seq->load() >= 80; }));
    uint32_t w = 0;
    // The map begins with the picture's width. Reading 320 shows that the helper did write the
    // small size, so the absence of frames is a refusal and not a lack of pictures.
    memcpy(&w, v, 4);
    EXPECT_EQ(320u, w);
    munmap(v, kDepthCamMapSize);
    EXPECT_EQ(0u, Frames());
    m_mc.Stop();
}

TEST_F(DepthModeTest, HelperThatFailsOrStallsOrIsMissing) {
    setenv("TAVREN_DEPTHCAM_SOURCE", "synthetic:fail", 1);
    {
        CKRDXCamera cam;
        EXPECT_EQ(0, Open(cam));
    }
    fs::remove(m_dir / "DepthCamHost");
    {
        CKRDXCamera cam;
        EXPECT_EQ(0, Open(cam)) << "missing program";
    }
}

TEST_F(DepthModeTest, StallingHelperIsEndedAfterTheBound) {
    setenv("TAVREN_DEPTHCAM_SOURCE", "synthetic:stall", 1);
    CKRDXCamera::SetHelperAnswerLimit(1500);
    CKRDXCamera cam;
    std::atomic<int> second{-2};
    // The first open blocks until the limit runs out, so it needs its own thread. Checks before
    // the join must not return early, since destroying a joinable thread ends the program.
    std::thread t([&] { EXPECT_EQ(0, Open(cam)); });
    // A second open while the first waits gives 0 at once.
    EXPECT_TRUE(WaitFor([&] { return cam.Opening3D(); }));
    second = cam.ReStartCap(0, CKRDXCamera::MODE_DEPTH);
    t.join();
    EXPECT_EQ(0, second.load());
    // Read after the join, when the first open has given up; a nonzero code shows that the helper
    // did not end normally.
    EXPECT_NE(0, cam.HelperExitCode());
}

}  // namespace
