// The depth-camera helper: link records, frame mapping, the cut-out and
// gestures on synthetic frames, and the helper program against a raw server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Camera.h"
#include "DepthCamHostMessagePack.h"
#include "DepthSource.h"
#include "KRAvImage.h"
#include "KRTestChild.h"
#include "KRTestFiles.h"
#include "Segmentation.h"

using namespace krdch;
namespace fs = std::filesystem;

namespace {

// Two connected stream sockets, so a test can choose where the writes are cut. The destructor
// closes both ends unless marked -1, so a test that closes one early must set it to -1, or the
// descriptor would be closed twice.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

// Builds the 12 head bytes by copying three 32-bit values in host byte order to offsets 0, 4 and
// 8. The length is written as given and no text is added, so the caller has to append as many
// bytes as it announced.
std::vector<unsigned char> Head(int32_t type, int32_t param, int32_t length) {
    std::vector<unsigned char> b(12);
    memcpy(b.data(), &type, 4);
    memcpy(b.data() + 4, &param, 4);
    memcpy(b.data() + 8, &length, 4);
    return b;
}

// The first encoding relies on a new pack having length 0, so the head alone comes out.
TEST(DepthCamPack, HeadOnlyAndTextClampedOnSend) {
    DepthCamHostMessagePack p;
    p.type = TYPE_POSE_GESTURE;
    p.param = 2;
    unsigned char buf[12 + 1024];
    EXPECT_EQ(12u, EncodeDepthCamPack(p, 1023, buf));
    EXPECT_EQ(Head(10, 2, 0), std::vector<unsigned char>(buf, buf + 12));
    // 2000 is over the limit of 1023, so both the returned size (12 + 1023 = 1035) and the length
    // in the head have to shrink. If the head still said 2000, a reader would take the following
    // records for text.
    p.length = 2000;
    EXPECT_EQ(12u + 1023, EncodeDepthCamPack(p, 1023, buf));
    int32_t len;
    memcpy(&len, buf + 8, 4);
    EXPECT_EQ(1023, len);
}

TEST(DepthCamPack, StreamKeepsRecordBoundaries) {
    SocketPair sp;
    // Two records in one write, then one split over three writes.
    std::vector<unsigned char> two = Head(10, 0, 0);
    auto second = Head(10, 1, 3);
    two.insert(two.end(), second.begin(), second.end());
    two.insert(two.end(), {'a', 'b', 'c'});
    ASSERT_TRUE(SendAllBytes(sp.fd[0], two.data(), two.size()));
    auto split = Head(4, 7, 2);
    split.insert(split.end(), {'x', 'y'});
    // The 14 bytes are cut at 5 and 13: one byte into the param field, then between 'x' and 'y'.
    // Neither the head nor the text lies whole in one write.
    ASSERT_TRUE(SendAllBytes(sp.fd[0], split.data(), 5));
    ASSERT_TRUE(SendAllBytes(sp.fd[0], split.data() + 5, 8));
    ASSERT_TRUE(SendAllBytes(sp.fd[0], split.data() + 13, 1));
    // A text longer than the reader keeps: the rest is dropped, the next
    // record still reads.
    auto longer = Head(3, 0, 1500);
    // The resize keeps the 12 head bytes and adds the 1500 'z' that the head announces.
    longer.resize(12 + 1500, 'z');
    auto after = Head(8, 0, 0);
    longer.insert(longer.end(), after.begin(), after.end());
    ASSERT_TRUE(SendAllBytes(sp.fd[0], longer.data(), longer.size()));
    // Closing the writing end lets the last read below see the end of the stream instead of
    // blocking. What was already sent, 1565 bytes in all, stays readable.
    close(sp.fd[0]);
    sp.fd[0] = -1;

    DepthCamHostMessagePack p;
    ASSERT_EQ(1, ReadDepthCamPack(sp.fd[1], &p, 1023));
    EXPECT_EQ(0, p.param);
    ASSERT_EQ(1, ReadDepthCamPack(sp.fd[1], &p, 1023));
    EXPECT_EQ(1, p.param);
    EXPECT_EQ(std::string("abc"), std::string(p.text, p.length));
    ASSERT_EQ(1, ReadDepthCamPack(sp.fd[1], &p, 1023));
    EXPECT_EQ(4, p.type);
    EXPECT_EQ(std::string("xy"), std::string(p.text, p.length));
    // 1023 of the 1500 bytes are kept. The other 477 must still be taken off the stream, otherwise
    // the next head would be read out of 'z' bytes.
    ASSERT_EQ(1, ReadDepthCamPack(sp.fd[1], &p, 1023));
    EXPECT_EQ(1023, p.length);
    ASSERT_EQ(1, ReadDepthCamPack(sp.fd[1], &p, 1023));
    EXPECT_EQ(8, p.type);
    // 0 stands for the end of the stream at a record boundary, as against 1 for a record.
    EXPECT_EQ(0, ReadDepthCamPack(sp.fd[1], &p, 1023));
}

// Scene frames without real-time pacing.
std::vector<DepthFrame> Frames(const std::string& script, int count, int w = 640, int h = 480) {
    CSyntheticDepthSource src(script, false);
    EXPECT_TRUE(src.Open(w, h));
    std::vector<DepthFrame> out(count);
    for (auto& f : out) EXPECT_TRUE(src.NextFrame(&f, 0));
    return out;
}

TEST(DepthCamPipeline, BackgroundReplacedBehindPerson) {
    DepthFrame f = Frames("left", 1)[0];
    const int w = f.width;
    std::vector<unsigned char> bg(size_t(w) * f.height * 3);
    // The three channels get different values, so a swapped channel order would show in the table
    // below.
    for (size_t i = 0; i < bg.size(); i += 3) bg[i] = 1, bg[i + 1] = 2, bg[i + 2] = 3;
    std::vector<unsigned char> out(size_t(w) * f.height * 4);
    ReplaceBackground(f, bg.data(), out.data());
    // Gives the first three of the four output bytes of a pixel; the fourth is not checked. At 640
    // wide, pixel (20, 300) starts at (300 * 640 + 20) * 4 = 768080.
    auto px = [&](int x, int y) {
        const unsigned char* p = &out[(size_t(y) * w + x) * 4];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    // Someone in front keeps the camera's colours, while the far room takes the picture's. A pixel
    // of unknown depth has to count as background too.
    struct Case {
        const char* what;
        int x, y;
        std::vector<int> bgr;
    } cases[] = {
        {"person", w / 2, 300, {40, 160, 220}},
        {"hand in front", w * 3 / 4, 216, {200, 60, 60}},
        {"room", 20, 300, {1, 2, 3}},
        {"unknown depth", w / 2, 2, {1, 2, 3}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.bgr, px(c.x, c.y)) << c.what;
    // The same buffer is used again, so the room pixel must really be overwritten: it goes from 1,
    // 2, 3 to black.
    ReplaceBackground(f, nullptr, out.data());
    EXPECT_EQ((std::vector<int>{0, 0, 0}), px(20, 300)) << "no picture: black";
}

// Each inner list is what a single Feed call returned, and calls without a result are left out. So
// {{2, 2}} for "circle2" means two results from the same frame, while "sequence" expects three
// separate frames with one result each. "still" and "drift" must stay silent to the end.
TEST(DepthCamPipeline, GestureTable) {
    struct Case {
        const char* script;
        int frames;
        std::vector<std::vector<int>> perFrame;  // non-empty results in order
    } cases[] = {
        {"still", 120, {}},
        {"drift", 200, {}},
        {"left", 40, {{0}}},
        {"right", 40, {{1}}},
        {"circle", 45, {{2}}},
        {"circle2", 45, {{2, 2}}},
        {"sequence", 140, {{0}, {1}, {2}}},
    };
    for (const Case& c : cases) {
        // Tracker and source are new for each row, so no hand movement of one script carries over
        // into the next.
        CGestureTracker t;
        std::vector<std::vector<int>> got;
        CSyntheticDepthSource src(c.script, false);
        ASSERT_TRUE(src.Open(320, 240));
        DepthFrame f;
        for (int i = 0; i < c.frames; ++i) {
            ASSERT_TRUE(src.NextFrame(&f, 0));
            auto g = t.Feed(f);
            if (!g.empty()) got.push_back(g);
        }
        EXPECT_EQ(c.perFrame, got) << c.script;
    }
}

// Runs each test inside its own temporary directory, because the camera looks up its pictures by
// paths relative to the working directory. That directory belongs to the whole process, so these
// tests cannot share a process with threads that rely on it.
class CameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_old = fs::current_path();
        m_dir = fs::temp_directory_path() / ("dch_" + std::to_string(getpid()));
        fs::create_directories(m_dir / "VirtualPicture");
        fs::current_path(m_dir);
    }
    void TearDown() override {
        // Go back first: the directory about to be removed should no longer be the working one.
        fs::current_path(m_old);
        fs::remove_all(m_dir);
    }
    static void WritePicture(const std::string& path, int w, int h) {
        // Left half blue, right half red.
        std::vector<unsigned char> px(size_t(w) * h * 3);
        // Pixels are stored blue, green, red, so byte 0 is set on the left and byte 2 on the
        // right.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) px[(size_t(y) * w + x) * 3 + (x < w / 2 ? 0 : 2)] = 255;
        ASSERT_TRUE(WriteBmpFile(path.c_str(), px.data(), w, h, 24));
    }
    fs::path m_old, m_dir;
};

// One bad dimension replaces both: 0 x 240 becomes 640 x 480 although 240 alone is accepted in the
// first row. 1025 wide and 769 high are already too large.
TEST_F(CameraTest, SizeTable) {
    struct Case {
        unsigned w, h, ew, eh;
    } cases[] = {{320, 240, 320, 240}, {0, 240, 640, 480}, {1025, 480, 640, 480}, {640, 769, 640, 480}};
    for (const Case& c : cases) {
        CCamera cam;
        cam.SetSource(std::make_unique<CSyntheticDepthSource>("still", false));
        ASSERT_TRUE(cam.Init(c.w, c.h));
        EXPECT_EQ(c.ew, cam.Width());
        EXPECT_EQ(c.eh, cam.Height());
        cam.Stop();
        // A second Stop has to be harmless.
        cam.Stop();
    }
    CCamera failing;
    failing.SetSource(std::make_unique<CSyntheticDepthSource>("fail", false));
    EXPECT_FALSE(failing.Init(640, 480));
}

TEST_F(CameraTest, PictureChoice) {
    WritePicture("VirtualPicture/background_vga.bmp", 320, 240);
    WritePicture("VirtualPicture/3.bmp", 640, 480);
    {
        FILE* f = fopen("VirtualPicture/5.bmp", "wb");
        fputs("not a picture", f);
        fclose(f);
    }
    CCamera cam;  // not started: the test drives the frame thread's steps
    // The result 1 means that the choice changed and was acted on, and 0 that there was nothing to
    // do.
    EXPECT_EQ(1, cam.UpdateSegmentationImage());
    ASSERT_EQ(size_t(640 * 480 * 3), cam.Background().size()) << "default picture scaled to the frame";
    // Row 240 is sampled at x = 10 and x = 630, far from the blue and red border in the middle.
    // The limits leave room for rounding when 320 x 240 is scaled up.
    EXPECT_GE(cam.Background()[(240 * 640 + 10) * 3], 240);
    EXPECT_LE(cam.Background()[(240 * 640 + 10) * 3 + 2], 15);
    EXPECT_GE(cam.Background()[(240 * 640 + 630) * 3 + 2], 240);
    EXPECT_EQ(0, cam.UpdateSegmentationImage()) << "the picture in use is not loaded again";

    cam.SetBackGroundPictureId(3);
    EXPECT_EQ("VirtualPicture/3.bmp", cam.WantedPicture());
    EXPECT_EQ(1, cam.UpdateSegmentationImage());
    cam.SetBackGroundPictureId(3);
    EXPECT_EQ(0, cam.UpdateSegmentationImage());

    cam.SetBackGroundPictureId(5);
    // Still 1, although the file cannot be decoded: the previous picture is dropped and the
    // background becomes empty. The failed choice must be remembered, or each frame would try the
    // file again.
    EXPECT_EQ(1, cam.UpdateSegmentationImage());
    EXPECT_TRUE(cam.Background().empty());
    EXPECT_EQ(0, cam.UpdateSegmentationImage()) << "an unreadable picture is not retried";

    cam.SetBackGroundPictureId(42);
    EXPECT_EQ(kDefaultBackground, cam.WantedPicture()) << "a missing number brings the default back";
    EXPECT_EQ(1, cam.UpdateSegmentationImage());
    // The default, number 3, the unreadable number 5 and the default once more make 4. The failed
    // attempt counts, the repeated choices do not.
    EXPECT_EQ(4, cam.PictureLoads());
}

TEST_F(CameraTest, FramesReachTheMapping) {
    CCamera cam;
    cam.SetSource(std::make_unique<CSyntheticDepthSource>("still", false));
    ASSERT_TRUE(cam.Init(320, 240));
    int fd = shm_open(DepthCamMapName().c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    void* v = mmap(nullptr, kDepthCamMapSize, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    ASSERT_NE(MAP_FAILED, v);
    const auto* m = static_cast<const unsigned char*>(v);
    auto* seq = reinterpret_cast<const std::atomic<uint64_t>*>(m + kDepthCamSeqOffset);
    // The deadline turns a camera that delivers nothing into a failed check instead of a hang.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seq->load() < 4 && std::chrono::steady_clock::now() < until) usleep(1000);
    // Stop comes before the size and the pixels are read, so they are not compared while a frame
    // is being written. The counter must then rest on an even value.
    cam.Stop();
    ASSERT_GE(seq->load(), 4u);
    EXPECT_EQ(0u, seq->load() % 2);
    uint32_t w, h;
    memcpy(&w, m, 4);
    memcpy(&h, m + 4, 4);
    EXPECT_EQ(320u, w);
    EXPECT_EQ(240u, h);
    // The pixels follow the two 32-bit sizes, three bytes each: 8 + (200 * 320 + 160) * 3 =
    // 192488.
    const unsigned char* person = m + 8 + (size_t(200) * 320 + 160) * 3;
    EXPECT_EQ(40, person[0]);
    EXPECT_EQ(160, person[1]);
    EXPECT_EQ(220, person[2]);
    munmap(v, kDepthCamMapSize);
}

// The helper program against a server written here.
class HelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a));
        ASSERT_EQ(0, listen(m_listen, 4));
        // The address was bound with port 0, so the system picked a free port, and getsockname
        // tells which. Listening starts before the helper does, so its connection can wait in the
        // queue until Accept.
        socklen_t len = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    void TearDown() override {
        if (m_conn >= 0) close(m_conn);
        if (m_listen >= 0) close(m_listen);
    }
    // Starts the helper with the caller's environment, minus any variables with the link's prefix,
    // so that settings from outside cannot change a test. Port 0 stands for the fixture's own
    // listener. Call it once per test: both lists are only added to.
    bool Start(const std::string& source, int port = 0) {
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "TAVREN_DEPTHCAM_", 16) != 0) m_env.push_back(*e);
        m_env.push_back("TAVREN_DEPTHCAM_PORT=" + std::to_string(port ? port : m_port));
        m_env.push_back("TAVREN_DEPTHCAM_SOURCE=" + source);
        // The pointers are taken after the last string is in place, since a growing vector moves
        // its strings and would leave them dangling.
        for (auto& s : m_env) m_envp.push_back(s.data());
        m_envp.push_back(nullptr);
        m_out = (fs::temp_directory_path() / ("dch_out_" + std::to_string(getpid()))).string();
        const char* dir = getenv("KR_BIN_DIR");
        if (!dir) return false;
        std::string bin = std::string(dir) + "/DepthCamHost";
        return m_child.Start({bin, "640", "480"}, m_envp.data(), m_out, m_out + ".err");
    }
    bool Accept() {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        m_conn = accept(m_listen, nullptr, nullptr);
        return m_conn >= 0;
    }
    // Next record within the bound; false on a time-out or the end.
    bool Next(DepthCamHostMessagePack* p) {
        pollfd pf{m_conn, POLLIN, 0};
        if (poll(&pf, 1, 60000) != 1) return false;  // slow under a sanitizer on a loaded machine
        // The poll bounds the wait for the first byte; the rest of a record is read without a time
        // limit. A closed link also wakes the poll, and the read then gives something other than
        // 1.
        return ReadDepthCamPack(m_conn, p, 1023) == 1;
    }
    void Send(int type, int param) {
        auto h = Head(type, param, 0);
        ASSERT_TRUE(SendAllBytes(m_conn, h.data(), h.size()));
    }
    // Removes the file after reading it, so a second call returns an empty string. Call it after
    // the child has ended, when the output is complete.
    std::string Output() {
        std::string s;
        FILE* f = fopen(m_out.c_str(), "r");
        if (!f) return s;
        char buf[256];
        while (fgets(buf, sizeof buf, f)) s += buf;
        fclose(f);
        unlink(m_out.c_str());
        return s;
    }
    std::string Errors() {
        std::string s = krtest::ReadFile(m_out + ".err");
        unlink((m_out + ".err").c_str());
        return s;
    }
    int m_listen = -1, m_conn = -1, m_port = 0;
    std::vector<std::string> m_env;
    std::vector<char*> m_envp;
    std::string m_out;
    KRChildProcess m_child;
};

TEST_F(HelperTest, ReadyGesturesAndClose) {
    ASSERT_TRUE(Start("synthetic:sequence"));
    ASSERT_TRUE(Accept());
    DepthCamHostMessagePack p;
    ASSERT_TRUE(Next(&p));
    EXPECT_EQ(TYPE_CAMERA_READY, p.type);
    std::vector<int> params;
    // A time-out or a closed link ends the loop early, and the comparison below then shows which
    // gestures did arrive.
    while (params.size() < 3 && Next(&p)) {
        EXPECT_EQ(TYPE_POSE_GESTURE, p.type);
        params.push_back(p.param);
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2}), params);
    Send(TYPE_CMD_BACKGROUND, 3);
    Send(TYPE_CMD_CLOSE, 0);
    EXPECT_EQ(0, m_child.Wait(std::chrono::seconds(10)));
}

TEST_F(HelperTest, LinkClosedByMainEndsWithZero) {
    ASSERT_TRUE(Start("synthetic:still"));
    ASSERT_TRUE(Accept());
    DepthCamHostMessagePack p;
    ASSERT_TRUE(Next(&p));
    EXPECT_EQ(TYPE_CAMERA_READY, p.type);
    close(m_conn);
    // Keeps TearDown from closing the descriptor again.
    m_conn = -1;
    EXPECT_EQ(0, m_child.Wait(std::chrono::seconds(10)));
}

TEST_F(HelperTest, FailingSourceEndsWith255) {
    ASSERT_TRUE(Start("synthetic:fail"));
    ASSERT_TRUE(Accept());
    DepthCamHostMessagePack p;
    ASSERT_TRUE(Next(&p));
    EXPECT_EQ(TYPE_CAMERA_FAILED, p.type);
    EXPECT_EQ(255, m_child.Wait(std::chrono::seconds(10)));
}

TEST_F(HelperTest, NoListenerEndsWith255) {
    // The port number stays in m_port, so the helper is sent to a port where nobody listens any
    // more.
    close(m_listen);
    m_listen = -1;
    ASSERT_TRUE(Start("synthetic:still"));
    EXPECT_EQ(255, m_child.Wait(std::chrono::seconds(10)));
    EXPECT_NE(std::string::npos, Output().find("program exit!"));
}

// A listener of another user on the link's port gets nothing from the
// helper: no camera state, no gestures, and its commands are never read.
TEST_F(HelperTest, ListenerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const uid_t other = 65534;
    int ports[2];
    // The pipe carries the port number from the child, which has to bind under the other user,
    // back to the test.
    ASSERT_EQ(0, pipe(ports));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ports[0]);
        // The group goes first: once the user is changed, the process may no longer change its
        // group.
        if (setgid(other) != 0 || setuid(other) != 0) _exit(3);
        const int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            _exit(4);
        const int port = ntohs(a.sin_port);
        if (write(ports[1], &port, sizeof port) != sizeof port) _exit(4);
        pollfd p{l, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) _exit(5);
        const int c = accept(l, nullptr, nullptr);
        // The remaining bytes are zero, so on a little-endian machine this is a whole head with
        // param 0 and no text.
        const unsigned char cmd[12] = {static_cast<unsigned char>(TYPE_CMD_BACKGROUND)};
        (void)!send(c, cmd, sizeof cmd, MSG_NOSIGNAL);
        // The helper hangs up without a word (a reset, as the command was
        // never read).
        pollfd r{c, POLLIN, 0};
        char b;
        // 0 from recv is an orderly close and -1 a reset; both pass. A single received byte, or
        // silence for 30 seconds, gives status 1. The child leaves through _exit on all its paths,
        // so it never runs the test program's own teardown.
        _exit(poll(&r, 1, 30000) == 1 && recv(c, &b, 1, 0) <= 0 ? 0 : 1);
    }
    // With the parent's writing end closed, the read below returns 0 if the child dies before
    // sending its port, instead of blocking forever.
    close(ports[1]);
    int port = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof port), read(ports[0], &port, sizeof port));
    close(ports[0]);
    ASSERT_TRUE(Start("synthetic:sequence", port));
    // The refusal ends the helper like a missing listener does. Its reason is looked for in the
    // error output below.
    EXPECT_EQ(255, m_child.Wait(std::chrono::seconds(10)));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the other user's listener heard from the helper";
    const std::string errors = Errors();
    EXPECT_NE(std::string::npos, errors.find("held by uid 65534, not ours")) << errors;
    EXPECT_NE(std::string::npos, Output().find("program exit!"));
}

}  // namespace
