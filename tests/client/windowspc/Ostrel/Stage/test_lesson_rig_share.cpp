// Desktops shown across the room, with the lesson rig and the terminal
// driver program (which prints the colours of the room's board video at
// points it is given, and sends custom messages on command). The rig's X
// server is one display, so "the student's desktop" is that display, and a
// test window of a known colour on it, which records the clicks it gets,
// stands for what the student has open.
//
// Alice's Tavren is the teacher and the driver, logged on as Bob, the
// student: Alice's chalk on her board brightens the board video Bob gets;
// then she shares her desktop, and Bob gets the test window's colour where
// it lies, and the red line Alice draws on the screen-draw overlay where she
// drew it.
//
// Bob's Tavren is the student; the teacher is the driver, logged on with
// Alice's account (the lesson names her the teacher). The teacher's board
// clear leaves Bob's board history one picture, kept under the teacher's
// key; the same clear from another member keeps nothing. The teacher asks to
// show Bob's desktop, Bob allows it on his box page: his stage tells the
// teacher and shares his desktop, which arrives at the teacher with the
// test window's colour where it lies; the teacher's click records are
// replayed on Bob's display and reach the test window at the mapped point.
// The same records from another member, or after the teacher ended the
// show, change nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KRLessonRig.h"
#include "KRLessonRigFixture.h"
#include "KRTestFiles.h"
#include "KRTestGui.h"
#include "KRTestX.h"
#include "PeerProcess.h"

namespace {

using namespace std::chrono_literals;

// The test window, (500, 300) to (800, 500) of the 1366 x 768 screen; the
// tape sends the screen as 1280 x 720 frames, where the window's middle
// (650, 400) is (609, 375).
constexpr const char* kMiddle = "609,375";

// A window of one colour above everything on the display (override-redirect,
// so no window manager moves it), recording where it was pressed.
class ColourWindow {
public:
    ColourWindow(int x, int y, int w, int h, uint32_t rgb) {
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c)) return;
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_w = xcb_generate_id(m_c);
        const uint32_t values[3] = {rgb, 1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_w, s->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(m_c, m_w);
        Raise();
    }
    ~ColourWindow() {
        if (m_w) xcb_destroy_window(m_c, m_w);
        if (m_c) xcb_disconnect(m_c);
    }
    bool Ok() const { return m_c && !xcb_connection_has_error(m_c) && m_w; }
    void Raise() {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(m_c, m_w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
    }
    // The screen's pixel there (0xRRGGBB).
    uint32_t ScreenPixel(int x, int y) {
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        xcb_get_image_reply_t* r = xcb_get_image_reply(
            m_c, xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                               1, 1, ~0u),
            nullptr);
        uint32_t v = 0;
        if (r && xcb_get_image_data_length(r) >= 4) std::memcpy(&v, xcb_get_image_data(r), 4);
        free(r);
        return v & 0xFFFFFF;
    }
    // The events since the last call: "press 1 at 150,100", "release 1 at ...".
    std::vector<std::string> Take() {
        free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
        std::vector<std::string> out;
        while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
            const int type = e->response_type & 0x7F;
            auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
            if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE)
                out.push_back(std::string(type == XCB_BUTTON_PRESS ? "press " : "release ") +
                              std::to_string(b->detail) + " at " + std::to_string(b->event_x) + "," +
                              std::to_string(b->event_y));
            free(e);
        }
        return out;
    }

private:
    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_w = 0;
};

// XTest input at points of the screen.
class Pointer {
public:
    Pointer() : m_c(xcb_connect(nullptr, nullptr)) {
        if (!xcb_connection_has_error(m_c)) m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    ~Pointer() { xcb_disconnect(m_c); }
    void MoveTo(int x, int y) {
        xcb_test_fake_input(m_c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, static_cast<int16_t>(x),
                            static_cast<int16_t>(y), 0);
        Sync();
    }
    void Button(bool down) {
        xcb_test_fake_input(m_c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        Sync();
    }
    void ClickAt(int x, int y) {
        MoveTo(x, y);
        Button(true);
        Button(false);
    }
    // Pressed at the first point, moved through the others, released.
    void Drag(const std::vector<std::pair<int, int>>& path) {
        MoveTo(path.front().first, path.front().second);
        Button(true);
        for (const auto& [x, y] : path) MoveTo(x, y);
        Button(false);
    }

private:
    void Sync() { free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }
    xcb_connection_t* m_c;
    xcb_window_t m_root = 0;
};

class LessonRigShareTest : public krtest::LessonRigFixture {
protected:
    uint32_t WaitTitle(const std::string& part, std::chrono::milliseconds limit = 90s) {
        return WaitWindow(Holds(part), limit);
    }

    // A driver program in the rig's room, logged on as `uid` with `type`;
    // its media address is host `host` of the process's own net.
    // `light` >= 0 has it count the frames' pixels that light or lighter.
    bool StartDriver(PeerProcess& p, uint32_t uid, int type, int host, const std::string& vicePoints = "",
                     int light = -1) {
        std::vector<std::string> args = {"--domain", rig.addr, "--domain-id", std::to_string(rig.kDomainId), "--uid",
                                          std::to_string(uid), "--room", std::to_string(rig.kLesson), "--type",
                                          std::to_string(type), "--seat", "0", "--export-ip", krtest::OwnIp(host)};
        if (!vicePoints.empty()) args.insert(args.end(), {"--vice-points", vicePoints});
        if (light >= 0) args.insert(args.end(), {"--vice-light", std::to_string(light)});
        return p.Start("term_driver", args, 15000) && p.Output().find("LOGON 0") != std::string::npos;
    }
    // One command to a driver, waited for.
    static bool Command(PeerProcess& p, const std::string& line) {
        const std::string& ready = p.ReadyLine();
        const int port = std::atoi(ready.c_str() + ready.rfind(' ') + 1);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        ::close(fd);
        return p.WaitLine("DONE " + line.substr(0, line.find(' ')), 5000);
    }
    // A remote-input record (little-endian) as the driver's hex argument.
    static std::string Record(uint32_t type, uint32_t flags, int px, int py, int refW, int refH) {
        const uint32_t words[5] = {type, flags, static_cast<uint32_t>(px + py * 65536), 0,
                                   static_cast<uint32_t>(refW + refH * 65536)};
        std::string hex;
        char b[3];
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i) {
                std::snprintf(b, sizeof b, "%02x", (w >> (8 * i)) & 0xFF);
                hex += b;
            }
        return hex;
    }
    // Whether a board-video frame the driver printed has, at `point`
    // ("X,Y"), a colour within `tolerance` of (r, g, b); the driver prints
    // the frame's bytes in its order: blue, green, red.
    static bool SawColour(const std::string& out, const std::string& point, int r, int g, int b, int tolerance) {
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("EVENT onViceVideoRecive 1280 720 ", 0) != 0) continue;
            const size_t at = line.find(" " + point + "=");
            if (at == std::string::npos) continue;
            const std::string hex = line.substr(at + point.size() + 2, 6);
            if (hex.size() != 6 || hex[0] == '-') continue;
            const int v[3] = {std::stoi(hex.substr(0, 2), nullptr, 16), std::stoi(hex.substr(2, 2), nullptr, 16),
                              std::stoi(hex.substr(4, 2), nullptr, 16)};
            if (std::abs(v[0] - b) <= tolerance && std::abs(v[1] - g) <= tolerance && std::abs(v[2] - r) <= tolerance)
                return true;
        }
        return false;
    }

    // The values (the teacher's keys) of the entries of a client's board
    // history, read from its index: a 16-byte head with the count at byte
    // 12, then 8 bytes an entry, the value first (little-endian).
    static std::vector<uint32_t> HistoryValues(const krtest::LessonRig::Client& c) {
        std::vector<uint32_t> values;
        std::error_code ec;
        for (const auto& room : std::filesystem::directory_iterator(c.dir + "/data/DCIM", ec)) {
            std::ifstream f(room.path() / "KRIndex.ls", std::ios::binary);
            const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            const auto le = [&](size_t at) {
                return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
            };
            if (b.size() < 16) continue;
            for (uint32_t i = 0; i < le(12) && 16 + 8 * (i + 1) <= b.size(); ++i) values.push_back(le(16 + 8 * i));
        }
        return values;
    }
    // The light-pixel count of the last board-video frame a driver printed; -1 none.
    static long LastLight(const std::string& out) {
        const size_t at = out.rfind(" light=");
        return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 7);
    }
    // The board-video lines a driver printed.
    static std::string Frames(const std::string& out) {
        std::string frames;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("EVENT onViceVideoRecive", 0) == 0) frames += line + "\n";
        return frames;
    }
};

}  // namespace

TEST_F(LessonRigShareTest, StudentsDesktopGoesToTheTeacherAfterHisYesAndTakesTheTeachersClicks) {
    using krtest::LessonRig;
    constexpr uint32_t kOtherStudent = 2002;
    // The teacher is there first and puts the room in class, as a teacher's
    // stage does.
    PeerProcess teacher, other;
    ASSERT_TRUE(StartDriver(teacher, LessonRig::kAlice, 1, 20, kMiddle)) << teacher.Output();
    ASSERT_TRUE(Command(teacher, "status 2"));
    ASSERT_TRUE(rig.SetLessonState(2));
    ASSERT_TRUE(rig.AnswerBoxes("线路异常", 1));
    ASSERT_TRUE(rig.AnswerBoxes("老师申请展示并控制您的桌面", 6));
    auto& bob = rig.AddClient("bob");
    ASSERT_TRUE(rig.Start(bob));
    LogInAndChoose(bob, "bob", LessonRig::kBob);
    if (HasFatalFailure()) return;
    ASSERT_NE(WaitTitle("用户：Bob"), 0u) << Err(bob) << rig.web.Output();
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 2001 120 0"); }, 20s));

    ColourWindow window(500, 300, 300, 200, 0x00C000);
    ASSERT_TRUE(window.Ok());
    ASSERT_TRUE(StartDriver(other, kOtherStudent, 9, 21)) << other.Output();

    ASSERT_TRUE(Command(other, "custom 2 120 8198 4242 0 -"));
    ASSERT_TRUE(Command(teacher, "custom 2 120 8198 4242 0 -"));
    EXPECT_TRUE(rig.WaitUntil([&] { return HistoryValues(bob) == std::vector<uint32_t>{4242}; }, 20s)) << Err(bob);
    EXPECT_TRUE(rig.WaitUntil(
        [&] {
            return Err(bob).find("custom 0x2006 (p1 4242) from 2002: that sender may not send it, dropped") !=
                   std::string::npos;
        },
        20s));

    ASSERT_TRUE(Command(teacher, "custom 1 2001 8204 1 0 -"));
    EXPECT_TRUE(teacher.WaitLine("EVENT OnCustomMessage 2001 8204 2 0 0 -", 60000))
        << teacher.Output() << Err(bob);
    window.Raise();
    EXPECT_TRUE(rig.WaitUntil([&] { return SawColour(teacher.Output(), kMiddle, 0, 0xC0, 0, 48); }, 60s))
        << Frames(teacher.Output()) << Err(bob);

    // (520, 400) of a 1366 x 768 view is that point of the screen: (20, 100)
    // in the window. The other student's records come first and go nowhere.
    const std::string press = Record(513, 1, 520, 400, 1366, 768), release = Record(514, 0, 520, 400, 1366, 768);
    ASSERT_TRUE(Command(other, "custom 1 2001 8208 0 0 " + press));
    ASSERT_TRUE(Command(other, "custom 1 2001 8208 0 0 " + release));
    ASSERT_TRUE(Command(teacher, "custom 1 2001 8208 0 0 " + press));
    ASSERT_TRUE(Command(teacher, "custom 1 2001 8208 0 0 " + release));
    std::vector<std::string> got;
    EXPECT_TRUE(rig.WaitUntil(
        [&] {
            for (std::string& e : window.Take()) got.push_back(e);
            return got.size() >= 2;
        },
        20s))
        << Err(bob);
    EXPECT_EQ(got, (std::vector<std::string>{"press 1 at 20,100", "release 1 at 20,100"})) << Err(bob);
    EXPECT_TRUE(rig.WaitUntil(
        [&] {
            return Err(bob).find("custom 0x2010 (p1 0) from 2002: that sender may not send it, dropped") !=
                   std::string::npos;
        },
        20s));

    // The teacher ends the show: Bob's stage comes back and the records stop.
    ASSERT_TRUE(Command(teacher, "custom 1 2001 8204 4 0 -"));
    EXPECT_TRUE(rig.WaitUntil([&] { return Err(bob).find("remote input of 1001 revoked") != std::string::npos; }, 20s))
        << Err(bob);
    ASSERT_TRUE(Command(teacher, "custom 1 2001 8208 0 0 " + press));
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return Err(bob).find("remote record from 1001 (20 bytes) dropped: not granted") != std::string::npos; },
        20s))
        << Err(bob);
    EXPECT_TRUE(window.Take().empty());
}

TEST_F(LessonRigShareTest, TeachersDesktopWithHerRedMarksReachesTheStudent) {
    using krtest::LessonRig;
    ASSERT_TRUE(rig.SetLessonState(2));
    ASSERT_TRUE(rig.AnswerBoxes("线路异常", 1));
    auto& alice = rig.AddClient("alice");
    ASSERT_TRUE(rig.Start(alice));
    LogInAndChoose(alice, "alice", LessonRig::kAlice);
    if (HasFatalFailure()) return;
    const uint32_t stage = WaitTitle("用户：Alice");
    ASSERT_NE(stage, 0u) << Err(alice) << rig.web.Output();
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 1001 120 0"); }, 20s));

    // The line drawn at y 450 from x 550 to 750 crosses (562, 422) of the
    // desktop's frames.
    constexpr const char* kLine = "562,422";
    PeerProcess student;
    ASSERT_TRUE(StartDriver(student, LessonRig::kBob, 9, 20, std::string(kMiddle) + ";" + kLine, 200))
        << student.Output();

    // The board: the longest run of its colour along the screen's middle
    // row. The stage may still be moving into place when the board first
    // shows, so the run is read again before each drag.
    Pointer pointer;
    ColourWindow probe(0, 0, 1, 1, 0);
    const auto boardRun = [&] {
        int left = -1, right = -1, runStart = -1;
        for (int px = 0; px < 1366; px += 4) {
            const uint32_t v = probe.ScreenPixel(px, 384);
            const bool board = std::abs(int(v >> 16) - 0x28) < 24 && std::abs(int((v >> 8) & 0xFF) - 0x5c) < 24 &&
                               std::abs(int(v & 0xFF) - 0x40) < 24;
            if (board && runStart < 0) runStart = px;
            if ((!board || px + 4 >= 1366) && runStart >= 0) {
                if (px - runStart > right - left) left = runStart, right = px;
                runStart = -1;
            }
        }
        return std::pair{left, right};
    };
    // Settled: the same run, wide enough, on two reads in a row.
    std::pair<int, int> run{-1, -1};
    const auto settled = [&] {
        const auto seen = boardRun();
        const bool same = seen == run && seen.second - seen.first > 200;
        run = seen;
        return same;
    };
    ASSERT_TRUE(rig.WaitUntil(settled, 30s)) << "no board on the screen";
    ASSERT_TRUE(rig.WaitUntil([&] { return LastLight(student.Output()) >= 0; }, 60s)) << Frames(student.Output());
    const long before = LastLight(student.Output());
    // The first drag may only collapse the tool strip; the chalk is drawn
    // once the screen shows it.
    bool chalk = false;
    for (int attempt = 0; attempt < 5 && !chalk; ++attempt) {
        if (attempt > 0) {
            ASSERT_TRUE(rig.WaitUntil(settled, 30s)) << "the board went away";
        }
        const auto [left, right] = run;
        const int from = left + (right - left) / 4, to = right - (right - left) / 4, mid = (from + to) / 2;
        pointer.Drag({{from, 384}, {mid, 384}, {to, 384}});
        // A loaded machine may take a while to draw what it was given.
        chalk = rig.WaitUntil([&] { return (probe.ScreenPixel(mid, 384) & 0xFF) > 0xA0; }, 20s);
    }
    ASSERT_TRUE(chalk) << "the board takes the chalk";
    EXPECT_TRUE(rig.WaitUntil([&] { return LastLight(student.Output()) > before + 50; }, 30s))
        << before << "\n" << Frames(student.Output());

    // The test window as in the other case.
    ColourWindow window(500, 300, 300, 200, 0x00C000);
    ASSERT_TRUE(window.Ok());

    // "shareWin", and the whole screen on the share-mode dialog (458 x 232,
    // in the middle of the screen; its first choice from (24, 71) to (205, 187)).
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "tools", "cb:tc|shareWin"));
    const auto dialogShown = [&] {
        for (uint32_t w : x.TopLevels()) {
            int wx = 0, wy = 0, ww = 0, wh = 0;
            if (x.IsMapped(w) && x.Geometry(w, &wx, &wy, &ww, &wh) && ww == 458 && wh == 232) return true;
        }
        return false;
    };
    ASSERT_TRUE(rig.WaitUntil(dialogShown, 30s)) << Err(alice);
    pointer.ClickAt(454 + 114, 268 + 129);
    EXPECT_TRUE(rig.WaitUntil([&] { return !x.IsMapped(stage); }, 20s)) << "the stage makes way";
    window.Raise();
    EXPECT_TRUE(rig.WaitUntil([&] { return SawColour(student.Output(), kMiddle, 0, 0xC0, 0, 48); }, 60s))
        << Frames(student.Output()) << Err(alice);

    // The toolbar's drawing button (the second of its 76 x 20 buttons, the
    // toolbar at (966, 2)) opens the overlay; a drag on it leaves a red line.
    const auto drawing = [&] { return Err(alice).find("screen drawing on (0, 0)-(1366, 768)") != std::string::npos; };
    pointer.ClickAt(966 + 76 + 38, 2 + 10);
    ASSERT_TRUE(rig.WaitUntil(drawing, 20s)) << Err(alice);
    // The drag goes to the overlay only once it is on the screen: a mapped
    // top-level window covering the whole screen (the stage is hidden).
    const auto overlayShown = [&] {
        for (uint32_t w : x.TopLevels()) {
            int wx = 0, wy = 0, ww = 0, wh = 0;
            if (x.IsMapped(w) && x.Geometry(w, &wx, &wy, &ww, &wh) && wx == 0 && wy == 0 && ww == 1366 && wh == 768)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(rig.WaitUntil(overlayShown, 30s)) << Err(alice);
    // A drag that came before the overlay's first paint may still be lost:
    // it is made again until the line shows on the screen (a few times at
    // most).
    bool drawn = false;
    for (int attempt = 0; attempt < 5 && !drawn; ++attempt) {
        pointer.Drag({{550, 450}, {600, 450}, {650, 450}, {700, 450}, {750, 450}});
        drawn = rig.WaitUntil([&] { return window.ScreenPixel(600, 450) == 0xFF0000; }, 15s);
    }
    ASSERT_TRUE(drawn) << "the overlay takes the drag";
    EXPECT_TRUE(rig.WaitUntil([&] { return SawColour(student.Output(), kLine, 0xFF, 0, 0, 64); }, 30s))
        << Frames(student.Output());

    // The exit button ends the share: the stage comes back.
    pointer.ClickAt(966 + 152 + 38, 2 + 10);
    EXPECT_TRUE(rig.WaitUntil([&] { return x.IsMapped(stage); }, 20s));
}
