// The main program's end of the depth-camera link, against raw clients
// written here and against the real helper program.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KRTestNet.h"
#include "DepthCamHostMessagePack.h"
#include "DepthCamLink.h"
#include "KRAvImage.h"
#include "ShareMemroyServer.h"

namespace fs = std::filesystem;

namespace {

// Opens a blocking TCP connection to this machine's loopback address. On failure the socket is
// closed and -1 returned; on success the caller owns the descriptor and has to close it.
int Connect(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Lays out one wire record: type, param and length as 32-bit host-order integers at offsets 0, 4
// and 8, then the text. The declared length and the bytes that follow are separate arguments, so
// neither is derived from the other.
std::vector<unsigned char> Record(int32_t type, int32_t param, int32_t length, size_t textBytes = 0) {
    std::vector<unsigned char> b(12 + textBytes, 't');
    memcpy(b.data(), &type, 4);
    memcpy(b.data() + 4, &param, 4);
    memcpy(b.data() + 8, &length, 4);
    return b;
}

// Bytes the client receives within a bound.
std::vector<unsigned char> Recv(int fd, size_t n) {
    // The 5-second bound applies to each wait, not to the whole read, so data that trickles in may
    // take longer in total. Timeout, closed peer and error all end the loop alike.
    std::vector<unsigned char> b(n);
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        ssize_t r = recv(fd, b.data() + got, n - got, 0);
        if (r <= 0) break;
        got += size_t(r);
    }
    // Cutting the buffer to what arrived makes a short read differ in size from the expected
    // record instead of passing as zero padding.
    b.resize(got);
    return b;
}

// Next message within a bound: the result of GetMessage other than 0.
int NextMessage(CMessageCenter& mc, int* type, int* param, char** text = nullptr) {
    // Polls without sleeping until GetMessage gives something other than 0. A 0 from here
    // therefore means timeout, while -1 is the ended link, so callers that assert 1 fail on both.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        int r = mc.GetMessage(type, param, text);
        if (r != 0) return r;
    }
    return 0;
}

// The test itself plays the helper here: m_mc is the end under test and m_client a plain socket
// connected to it.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_port = krtest::OwnTcpPort();
        // Has to be set before Initialize, so that the server listens on the port Connect uses
        // below.
        setenv("TAVREN_DEPTHCAM_PORT", std::to_string(m_port).c_str(), 1);
        ASSERT_TRUE(m_mc.Initialize());
        // The kernel completes the handshake for a listening socket before accept runs, so a
        // connected client does not yet mean that the server has taken it.
        m_client = Connect(m_port);
        ASSERT_GE(m_client, 0);
    }
    void TearDown() override {
        m_mc.Stop();
        if (m_client >= 0) close(m_client);
        unsetenv("TAVREN_DEPTHCAM_PORT");
    }
    void Write(const std::vector<unsigned char>& b) {
        ASSERT_TRUE(SendAllBytes(m_client, b.data(), b.size()));
    }
    int m_port = 0;
    // -1 means there is nothing to close. A test that closes the socket itself must restore -1, or
    // TearDown would close a descriptor number that may have been reused.
    int m_client = -1;
    CMessageCenter m_mc;
};

TEST_F(LinkTest, SendsHeadAndClampedText) {
    // The client is accepted on the server's own thread: wait for the link.
    Write(Record(TYPE_CAMERA_READY, 0, 0));
    int type, param;
    ASSERT_EQ(1, NextMessage(m_mc, &type, &param));
    m_mc.SendHostMessage(TYPE_CMD_BACKGROUND, 3);
    // The literal 9 pins the number sent for TYPE_CMD_BACKGROUND; comparing with the constant
    // would miss a renumbering.
    EXPECT_EQ(Record(9, 3, 0), Recv(m_client, 12));
    std::string big(2000, 'x');
    m_mc.SendHostMessage(TYPE_CMD_BACKGROUND, 4, big.c_str());
    // Of the 2000 characters 1023 may go out, 1035 bytes with the head, and the length field has
    // to state the shortened count.
    auto got = Recv(m_client, 12 + 1023);
    ASSERT_EQ(12u + 1023, got.size());
    int32_t len;
    memcpy(&len, got.data() + 8, 4);
    EXPECT_EQ(1023, len);
}

TEST_F(LinkTest, RecordsKeepTheirBoundaries) {
    auto twoInOne = Record(TYPE_POSE_GESTURE, 0, 0);
    auto second = Record(TYPE_POSE_GESTURE, 1, 0);
    twoInOne.insert(twoInOne.end(), second.begin(), second.end());
    // Both 12-byte records leave in one write, since TCP keeps no boundaries and the reader must
    // separate them by the length field.
    Write(twoInOne);
    auto split = Record(TYPE_POSE_GESTURE, 2, 10, 10);
    // Seven bytes end inside param: four of type and three of param. The remaining 15 of the 22
    // follow only after two messages were read, so the partial head has to be kept meanwhile.
    ASSERT_TRUE(SendAllBytes(m_client, split.data(), 7));
    int type, param;
    char* text = nullptr;
    ASSERT_EQ(1, NextMessage(m_mc, &type, &param, &text));
    EXPECT_EQ(0, param);
    EXPECT_EQ(nullptr, text);
    ASSERT_EQ(1, NextMessage(m_mc, &type, &param, &text));
    EXPECT_EQ(1, param);
    ASSERT_TRUE(SendAllBytes(m_client, split.data() + 7, split.size() - 7));
    ASSERT_EQ(1, NextMessage(m_mc, &type, &param, &text));
    EXPECT_EQ(2, param);
    ASSERT_NE(nullptr, text);
    // No terminator is sent, so this comparison also requires the receiver to add one after the
    // ten bytes.
    EXPECT_EQ(std::string(10, 't'), std::string(text));
    delete[] text;
    // A length above 1023 is taken as 1023 and the stream stays in step.
    auto longer = Record(TYPE_POSE_GESTURE, 5, 1500, 1500);
    // Acts as the marker: of the 1500 text bytes 477 are not delivered, and if they were left in
    // the stream they would be read as the next head instead of this record.
    auto after = Record(TYPE_CAMERA_READY, 6, 0);
    longer.insert(longer.end(), after.begin(), after.end());
    Write(longer);
    ASSERT_EQ(1, NextMessage(m_mc, &type, &param, &text));
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(1023u, strlen(text));
    delete[] text;
    // A send in between never changes what GetMessage reports.
    m_mc.SendHostMessage(TYPE_CMD_BACKGROUND, 77);
    ASSERT_EQ(1, NextMessage(m_mc, &type, &param, &text));
    EXPECT_EQ(TYPE_CAMERA_READY, type);
    EXPECT_EQ(6, param);
}

TEST_F(LinkTest, EndOfLinkAndSecondClient) {
    Write(Record(TYPE_CAMERA_READY, 0, 0));
    int type, param;
    ASSERT_EQ(1, NextMessage(m_mc, &type, &param));
    // The connect itself must fail, not just be dropped later, so the listening socket has to be
    // gone once the first client's message has been delivered.
    EXPECT_EQ(-1, Connect(m_port)) << "one client in the server's life";
    Write(Record(TYPE_POSE_GESTURE, 1, 0));
    close(m_client);
    m_client = -1;
    // Pending or not, the ended link gives -1.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_mc.IsRunning() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(-1, m_mc.GetMessage(&type, &param, nullptr));
    m_mc.Stop();
    // The repeated call checks that stopping twice is harmless; TearDown then adds a third.
    m_mc.Stop();
}

// Another user on the machine can neither take the link nor hand over a
// mapping of its own. Needs root to act as that user.
TEST(ForeignUser, ClientAndMappingOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const uid_t other = 65534;
    const int port = krtest::OwnTcpPort();
    setenv("TAVREN_DEPTHCAM_PORT", std::to_string(port).c_str(), 1);
    CMessageCenter mc;
    ASSERT_TRUE(mc.Initialize());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Exit codes tell the parent what happened: 3 no switch of user, 2 no connection, 1
        // not closed, 0 refused.
        if (setgid(other) != 0 || setuid(other) != 0) _exit(3);
        int s = Connect(port);
        if (s < 0) _exit(2);
        auto rec = Record(TYPE_CAMERA_READY, 0, 0);
        (void)!send(s, rec.data(), rec.size(), MSG_NOSIGNAL);
        // A closed connection also makes poll report the socket; recv then gives 0 for an orderly
        // end or -1 for a reset, and both count as refused.
        pollfd p{s, POLLIN, 0};
        char c;
        // Refused: the server closes the connection at once.
        _exit(poll(&p, 1, 10000) == 1 && recv(s, &c, 1, 0) <= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the other user's connection was not closed";
    // The link is still free for this user's helper.
    int own = Connect(port);
    ASSERT_GE(own, 0);
    auto rec = Record(TYPE_CAMERA_READY, 0, 0);
    ASSERT_TRUE(SendAllBytes(own, rec.data(), rec.size()));
    int type, param;
    EXPECT_EQ(1, NextMessage(mc, &type, &param));
    mc.Stop();
    close(own);
    unsetenv("TAVREN_DEPTHCAM_PORT");

    // A mapping or its semaphore owned by another user is not opened.
    const std::string names[] = {"/dev/shm" + DepthCamMapName(),
                                 "/dev/shm/sem." + DepthCamMapCreatedName().substr(1)};
    // Named semaphores appear in /dev/shm as "sem." plus the name without its slash. Each pass
    // creates both objects afresh and gives away just one, so a refusal can be traced to that
    // object.
    for (const std::string& owned : names) {
        CShareMemroyClient::RemoveStale();
        krdch::CShareMemroyServer server;
        ASSERT_TRUE(server.Init());
        ASSERT_EQ(0, chown(owned.c_str(), other, other)) << owned;
        CShareMemroyClient client;
        int tries = 0;
        // The callback asks for an end on its sixth call, which bounds the wait.
        EXPECT_FALSE(client.Open([&] { return ++tries > 5; })) << owned;
    }
    CShareMemroyClient::RemoveStale();
}

TEST(FrameMapping, SizeBounds) {
    // One row of room / 3 pixels is the widest that fits, and one pixel more needs up to three
    // bytes too many. The last case really needs 4,295,098,368 bytes, so the product must be
    // computed wider than 32 bits.
    const size_t room = kDepthCamMapSize - 8 - 8;  // before the counter, after the head
    struct Case {
        uint32_t w, h;
        bool fits;
    } cases[] = {
        {640, 480, true},
        {uint32_t(room / 3), 1, true},
        {uint32_t(room / 3) + 1, 1, false},
        {65536, 21846, false},  // 3 x w x h wraps to 131072 in 32 bits
    };
    for (const Case& c : cases) {
        size_t bytes = 0;
        EXPECT_EQ(c.fits, CShareMemroyClient::FrameFits(c.w, c.h, &bytes)) << c.w << "x" << c.h;
    }
}

TEST(FrameMapping, ReaderNeverSeesAMixedFrame) {
    CShareMemroyClient::RemoveStale();
    krdch::CShareMemroyServer server;
    ASSERT_TRUE(server.Init());
    CShareMemroyClient client;
    ASSERT_TRUE(client.Open(nullptr));
    ASSERT_TRUE(client.WaitConnect(nullptr));
    const uint32_t w = 640, h = 480;
    // Frames go in with four bytes per pixel and come out with three. Giving every byte of a frame
    // the same value keeps the check independent of that conversion.
    std::vector<unsigned char> a(w * h * 4, 0x11), b(w * h * 4, 0xEE);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            server.WriteFrame(i % 2 ? b.data() : a.data(), w, h);
            // The helper's cadence: a pause after each frame.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int frames = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (frames < 100 && std::chrono::steady_clock::now() < until) {
        const unsigned char* d = nullptr;
        uint32_t fw = 0, fh = 0;
        int n = client.ReadFrame(&d, &fw, &fh);
        if (n <= 0) {
            std::this_thread::yield();
            continue;
        }
        ++frames;
        ASSERT_EQ(int(w * h * 3), n);
        const unsigned char first = d[0];
        ASSERT_TRUE(first == 0x11 || first == 0xEE);
        // A frame is uniform, so a single byte of the other value proves that two writes were
        // mixed.
        ASSERT_EQ(nullptr, memchr(d, first == 0x11 ? 0xEE : 0x11, n)) << "torn frame";
    }
    stop = true;
    // The writer must have ended before the head is altered below, or its next frame would
    // overwrite the false size.
    writer.join();
    EXPECT_EQ(100, frames);

    // A head that claims more than the mapping holds is refused.
    int fd = shm_open(DepthCamMapName().c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // A second view of the same shared memory; it stays valid after the descriptor is closed.
    void* v = mmap(nullptr, kDepthCamMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(MAP_FAILED, v);
    uint32_t head[2] = {65536, 21846};
    memcpy(v, head, 8);
    const unsigned char* d;
    uint32_t fw, fh;
    EXPECT_EQ(-1, client.ReadFrame(&d, &fw, &fh));
    munmap(v, kDepthCamMapSize);
}

// The real helper with the synthetic source, started from a folder of
// the test's own (the program and its pictures).
class HelperLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("dcl_" + std::to_string(getpid()));
        fs::create_directories(m_dir / "VirtualPicture");
        const char* bin = getenv("KR_BIN_DIR");
        ASSERT_NE(nullptr, bin);
        // A link puts the program beside the picture folder without copying it, and remove_all
        // later deletes the link, not its target.
        fs::create_symlink(fs::path(bin) / "DepthCamHost", m_dir / "DepthCamHost");
        std::vector<unsigned char> px(320 * 240 * 3);
        for (size_t i = 0; i < px.size(); i += 3) px[i] = 100, px[i + 1] = 150, px[i + 2] = 200;
        ASSERT_TRUE(
            WriteBmpFile((m_dir / "VirtualPicture/background_vga.bmp").c_str(), px.data(), 320, 240, 24));
        setenv("TAVREN_DEPTHCAM_PORT", std::to_string(krtest::OwnTcpPort()).c_str(), 1);
        CShareMemroyClient::RemoveStale();
    }
    void TearDown() override {
        // The helper is ended before its folder is removed.
        m_proc.End(2000);
        unsetenv("TAVREN_DEPTHCAM_PORT");
        unsetenv("TAVREN_DEPTHCAM_SOURCE");
        fs::remove_all(m_dir);
    }
    fs::path m_dir;
    CDepthCamHostProcess m_proc;
};

TEST_F(HelperLinkTest, FramesGesturesAndClose) {
    setenv("TAVREN_DEPTHCAM_SOURCE", "synthetic:circle2", 1);
    CMessageCenter mc;
    // The server has to be up before the helper starts, as the helper is the side that connects.
    ASSERT_TRUE(mc.Initialize());
    ASSERT_TRUE(m_proc.Start(m_dir.string(), 640, 480));
    int type, param;
    ASSERT_EQ(1, NextMessage(mc, &type, &param));
    EXPECT_EQ(TYPE_CAMERA_READY, type);
    CShareMemroyClient shm;
    // Lets the waits below give up when the helper dies instead of waiting for a mapping that will
    // not come.
    auto gone = [this] { return !m_proc.Alive(); };
    ASSERT_TRUE(shm.Open(gone));
    ASSERT_TRUE(shm.WaitConnect(gone));
    const unsigned char* d = nullptr;
    uint32_t w = 0, h = 0;
    int n = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((n = shm.ReadFrame(&d, &w, &h)) <= 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(640 * 480 * 3, n);
    // Row 300, column 320 gives byte offset (192000 + 320) * 3 = 576960, in the middle of the
    // figure; column 20 of the same row shows background.
    const unsigned char* person = d + (size_t(300) * 640 + 320) * 3;
    const unsigned char* room = d + (size_t(300) * 640 + 20) * 3;
    EXPECT_EQ((std::vector<int>{40, 160, 220}), (std::vector<int>{person[0], person[1], person[2]}));
    // The picture, scaled to the frame, behind the person.
    EXPECT_NEAR(100, room[0], 6);
    EXPECT_NEAR(150, room[1], 6);
    EXPECT_NEAR(200, room[2], 6);
    // Both hands circle: two gestures with param 2.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(1, NextMessage(mc, &type, &param));
        EXPECT_EQ(TYPE_POSE_GESTURE, type);
        EXPECT_EQ(2, param);
    }
    mc.Stop();
    // Nothing tells the helper to quit except the stopped link, and it must then leave by itself
    // with code 0.
    ASSERT_TRUE(m_proc.WaitExit(10000));
    EXPECT_EQ(0, m_proc.ExitCode());
}

TEST_F(HelperLinkTest, FailingSourceAndMissingProgram) {
    setenv("TAVREN_DEPTHCAM_SOURCE", "synthetic:fail", 1);
    CMessageCenter mc;
    ASSERT_TRUE(mc.Initialize());
    ASSERT_TRUE(m_proc.Start(m_dir.string(), 640, 480));
    int type, param;
    // The helper closes right after the failure: the ended link may win.
    int r = NextMessage(mc, &type, &param);
    EXPECT_TRUE(r == -1 || (r == 1 && type == TYPE_CAMERA_FAILED)) << r << " " << type;
    ASSERT_TRUE(m_proc.WaitExit(10000));
    // An exit status keeps only eight bits, so a program result of -1 arrives as 255.
    EXPECT_EQ(255, m_proc.ExitCode());
    CShareMemroyClient shm;
    EXPECT_FALSE(shm.Open([this] { return !m_proc.Alive(); })) << "a helper that is gone ends the wait";
    mc.Stop();

    CDepthCamHostProcess missing;
    EXPECT_FALSE(missing.Start((m_dir / "nowhere").string(), 640, 480));
}

}  // namespace
