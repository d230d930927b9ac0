// The program's own stage pages end to end: Alice and Bob run with the
// member list, bulletin, tools and chat pages of the program's html folder
// (no chat resource, so the stage falls back to its own chat page), and
// everything is done by clicks and typing into those pages at the places
// their style sheets fix. Alice starts the lesson with the member list's
// button, both write in their chats, Alice shares her desktop and ends the
// sharing on the floating toolbar, and she ends the lesson on the member
// list's button; then she plays the lesson's recording back with the tools
// strip's buttons and slider. The fakes' logs, the clients' logs and the
// windows on the X server are the oracle.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "KRLessonRig.h"
#include "KRLessonRigFixture.h"
#include "KRTestFiles.h"
#include "KRTestGui.h"
#include "KRTestX.h"
#include "StageRules.h"

namespace {

using namespace std::chrono_literals;
using krtest::LessonRig;

class LessonRigPagesTest : public krtest::LessonRigFixture {
protected:
    void PrepareServices() override { rig.programPages = true; }


    // The panels' places in a stage window, as the stage lays them out.
    StageLayout LayoutOf(uint32_t stage, bool teacher) {
        int wx = 0, wy = 0, w = 0, h = 0;
        EXPECT_TRUE(x.Geometry(stage, &wx, &wy, &w, &h));
        return ComputeStageLayout(w, h, teacher, false);
    }

    // Writes `text` into a stage's chat page and presses its send button
    // (the message box 4 px from the bottom left, the button 64 x 48 at
    // the bottom right).
    void Chat(uint32_t stage, const StageRect& chat, const std::string& text) {
        // The keys go where the focus is once a click has moved it.
        EXPECT_TRUE(ClickUntil(
            stage, chat.x + 30, chat.y + chat.height - 28, [&] { return x.Focus() == stage; }, 30s, 3s))
            << x.Focus();
        x.Type(text);
        x.Click(stage, chat.x + chat.width - 36, chat.y + chat.height - 28);
    }

    // Whether a request of `uid` (the head's source, bytes 24 to 27) that
    // the message server got holds `text` (ASCII).
    bool ServerGot(uint32_t uid, const std::string& text) {
        static const char hex[] = "0123456789abcdef";
        std::string h;
        for (unsigned char ch : text) {
            h += hex[ch >> 4];
            h += hex[ch & 15];
        }
        std::istringstream in(rig.msg.Output());
        for (std::string line; std::getline(in, line);) {
            std::string lower = line;
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            const size_t at = lower.rfind(' ');
            if (lower.rfind("raw ", 0) != 0 || lower.find(h) == std::string::npos || lower.size() < at + 1 + 64) continue;
            uint32_t src = 0;
            for (int i = 3; i >= 0; --i)
                src = src << 8 | static_cast<uint32_t>(std::stoul(lower.substr(at + 1 + 2 * (24 + i), 2), nullptr, 16));
            if (src == uid) return true;
        }
        return false;
    }

    // Clicks at (px, py) in `window` until `done` holds (a button the page
    // shows only once the program's latest tools mask reached it), at most
    // for `limit`.
    template <class F>
    bool ClickUntil(uint32_t window, int px, int py, F done, std::chrono::seconds limit,
                    std::chrono::seconds each = 2s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            x.Raise(window);
            x.Click(window, px, py);
            if (rig.WaitUntil(done, each)) return true;
        }
        return false;
    }
};

TEST_F(LessonRigPagesTest, TeacherStartsChatsAndEndsTheLessonOnTheProgramsPages) {
    ASSERT_TRUE(rig.SetLessonState(0));
    ASSERT_TRUE(rig.AnswerBoxes("还没有开始。", 1));
    ASSERT_TRUE(rig.AnswerBoxes("线路异常", 1));
    ASSERT_TRUE(rig.AnswerBoxes("endLesson", 6));
    ASSERT_TRUE(rig.AnswerBoxes("是否自动上传录像文件", 7));
    auto& alice = rig.AddClient("alice");
    ASSERT_TRUE(rig.Start(alice));
    LogInAndChoose(alice, "alice", LessonRig::kAlice);
    const uint32_t aliceStage = WaitWindow(Holds("用户：Alice"));
    ASSERT_NE(aliceStage, 0u) << Err(alice) << rig.web.Output();
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 1001 120 0"); }, 20s));
    auto& bob = rig.AddClient("bob");
    ASSERT_TRUE(rig.Start(bob));
    LogInAndChoose(bob, "bob", LessonRig::kBob);
    const uint32_t bobStage = WaitWindow(Holds("用户：Bob"), aliceStage);
    ASSERT_NE(bobStage, 0u) << Err(bob) << rig.web.Output();
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 2001 120 0"); }, 20s));
    // The program's own pages, the chat by the fallback.
    for (const auto* c : {&alice, &bob})
        EXPECT_TRUE(rig.WaitUntil([&] { return Err(*c).find("html/stage/Chat.html") != std::string::npos; }, 20s))
            << c->name;

    // Alice starts the lesson with the member list's first button.
    const StageLayout a = LayoutOf(aliceStage, true);
    const StageLayout b = LayoutOf(bobStage, false);
    // (Clicked again only when nothing came of a click for a while: a
    // click the page took twice would end the lesson again.)
    EXPECT_TRUE(ClickUntil(
        aliceStage, a.memberList.x + 43, a.memberList.y + 41,
        [&] { return Err(alice).find("StartGame fresh=1 teacher=1") != std::string::npos; }, 40s, 10s))
        << Err(alice);
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.web, "state=2"); }, 20s)) << rig.web.Output();
    // Bob's caption says so.
    EXPECT_TRUE(rig.WaitUntil([&] { return x.Title(bobStage).find("已上课") != std::string::npos; }, 20s))
        << x.Title(bobStage);

    // Both write in their chats.
    Chat(bobStage, b.chat, "hello-from-bob");
    EXPECT_TRUE(rig.WaitUntil([&] { return ServerGot(LessonRig::kBob, "hello-from-bob"); }, 20s));
    Chat(aliceStage, a.chat, "hello-from-alice");
    EXPECT_TRUE(rig.WaitUntil([&] { return ServerGot(LessonRig::kAlice, "hello-from-alice"); }, 20s));

    // Alice shares her desktop with the member list's second button and the
    // whole screen chosen in the share-mode box (458 x 232, no title): her
    // stage goes, the floating toolbar comes; its exit button ends it.
    uint32_t modeBox = 0;
    ASSERT_TRUE(ClickUntil(
        aliceStage, a.memberList.x + 125, a.memberList.y + 41,
        [&] {
            for (uint32_t w : x.TopLevels()) {
                int wx = 0, wy = 0, ww = 0, wh = 0;
                if (x.IsMapped(w) && x.Geometry(w, &wx, &wy, &ww, &wh) && ww == 458 && wh == 232) modeBox = w;
            }
            return modeBox != 0;
        },
        40s, 10s))
        << Err(alice);
    x.Click(modeBox, 114, 129);
    EXPECT_TRUE(rig.WaitUntil([&] { return !x.IsMapped(aliceStage); }, 20s));
    const uint32_t toolbar = WaitWindow([](const std::string& t) { return t == "浮动工具条"; });
    ASSERT_NE(toolbar, 0u) << Err(alice);
    x.Click(toolbar, 190, 10);
    EXPECT_TRUE(rig.WaitUntil([&] { return x.IsMapped(aliceStage) && !x.IsMapped(toolbar); }, 20s));

    // The same button ends it, through the end-lesson page; the lesson's
    // recording is kept.
    EXPECT_TRUE(ClickUntil(
        aliceStage, a.memberList.x + 43, a.memberList.y + 41,
        [&] { return Err(alice).find("endlesson.html") != std::string::npos; }, 40s, 10s))
        << Err(alice);
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.web, "a=lessonState&state=3&lid=120"); }, 30s))
        << rig.web.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return Err(alice).find("EndGame") != std::string::npos; }, 20s));
    EXPECT_TRUE(rig.WaitUntil([&] { return x.Title(bobStage).find("已上课") == std::string::npos; }, 20s))
        << x.Title(bobStage);
    std::filesystem::path recording;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(alice.dir + "/data", ec))
        if (e.path().extension() == ".edu") recording = e.path();
    ASSERT_FALSE(recording.empty()) << "the lesson was recorded";

    // Alice plays the recording back: the tools strip's play-back button, the
    // file chosen in the file box (by a name the X helper can type: a second
    // link to it), then the position slider. (Its pause button pauses
    // only an on-demand play.)
    const std::filesystem::path typed = recording.parent_path() / "lesson.edu";
    std::filesystem::create_hard_link(recording, typed);
    uint32_t fileBox = 0;
    ASSERT_TRUE(ClickUntil(
        aliceStage, a.tools.x + 113, a.tools.y + 19,
        [&] { return (fileBox = x.Find("edu录像文件")) != 0; }, 30s))
        << Err(alice);
    EXPECT_TRUE(rig.WaitUntil([&] { return x.Focus() == fileBox; }, 10s)) << x.Focus();
    x.Type("lesson.edu");
    x.Key(krtest::kXkReturn);
    EXPECT_TRUE(rig.WaitUntil([&] { return Err(alice).find("PlayLocalFile " + typed.string()) != std::string::npos; },
                              20s))
        << Err(alice);
    // The slider's two ends in turn: a click at the value it already holds
    // changes nothing, and the first may come before the file plays.
    bool moved = false;
    for (int i = 0; i < 15 && !moved; ++i) {
        x.Raise(aliceStage);
        x.Click(aliceStage, a.tools.x + (i % 2 ? 272 : 350), a.tools.y + 19);
        moved = rig.WaitUntil([&] { return Err(alice).find("SliderRecordFile = ") != std::string::npos; }, 2s);
    }
    EXPECT_TRUE(moved) << Err(alice);
}

}  // namespace
