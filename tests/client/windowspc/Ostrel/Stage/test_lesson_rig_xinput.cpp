// The teacher's stage in the lesson rig answered as a keyboard user would,
// over X: a box asked inside a page command answered with Alt+N and then
// Alt+Y on its "否(&N)" and "是(&Y)" buttons, and the program's file dialog
// of the courseware command answered by typing a path and Enter. What the
// answers start reaches the rig's FTP server and web service.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "KRLessonRig.h"
#include "KRLessonRigFixture.h"
#include "KRTestChild.h"
#include "KRTestFiles.h"
#include "KRTestGui.h"
#include "KRTestX.h"

namespace {

using namespace std::chrono_literals;
using krtest::LessonRig;

constexpr uint32_t kXkAltL = 0xffe9;

class LessonRigXInput : public krtest::LessonRigFixture {
protected:
    std::string MappedTitles() {
        std::string out;
        for (uint32_t w : x.TopLevels())
            if (x.IsMapped(w)) out += "[" + x.Title(w) + "] ";
        return out;
    }
    bool Gone(uint32_t w) { return rig.WaitUntil([&] { return !x.IsMapped(w); }, 20s); }
};

TEST_F(LessonRigXInput, BoxAndFileDialogAnsweredByKeyboard) {
    // The web service's answers to the two commands' actions.
    std::ofstream(dir + "/web/fixtures/coursesFile.json") << R"({"error":0,"rec":{"id":"4321"}})";
    std::ofstream(dir + "/web/fixtures/shareDoc.json") << R"({"error":0})";
    // A shared file on the server, and a two-second clip to upload as courseware.
    std::ofstream(dir + "/ftp/x.doc") << "shared";
    const std::string clip = dir + "/tone.mp3";
    ASSERT_EQ(KRRunCapture({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                            "sine=frequency=440:duration=2", "-y", clip},
                           nullptr, std::chrono::seconds(60), true)
                  .exitCode,
              0)
        << "the system's ffmpeg must be installed";
    // Boxes outside page commands are the box page's (answered there).
    ASSERT_TRUE(rig.SetLessonState(0));
    ASSERT_TRUE(rig.AnswerBoxes("还没有开始。", 1));
    ASSERT_TRUE(rig.AnswerBoxes("确定要离开本课时？", 6));

    auto& alice = rig.AddClient("alice");
    ASSERT_TRUE(rig.Start(alice));
    LogInAndChoose(alice, "alice", LessonRig::kAlice);
    const uint32_t stage = WaitWindow(Holds("用户：Alice"));
    ASSERT_NE(stage, 0u) << Err(alice) << rig.web.Output();
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kAlice, "room", "progress", "[\"close30\"]"); }, 30s))
        << rig.web.Output();

    // The bulletin's delete asks inside the page's call: the plain box.
    // Alt+N: nothing is deleted.
    const std::string del = "cb:bs|delShare|7|x.doc|x.doc";
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "bulletin", del));
    uint32_t box = WaitWindow(Is("确认删除"), 30s);
    ASSERT_NE(box, 0u) << Err(alice);
    x.Click(box, 6, 6);
    x.Chord('n', {kXkAltL});
    ASSERT_TRUE(Gone(box)) << "Alt+N answers the box";
    // Alt+Y: the file goes from the server and the web service hears it.
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "bulletin", del));
    box = WaitWindow(Is("确认删除"), 30s);
    ASSERT_NE(box, 0u) << Err(alice);
    x.Click(box, 6, 6);
    x.Chord('y', {kXkAltL});
    EXPECT_TRUE(Gone(box)) << "Alt+Y answers the box";
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.ftp, "DELE /x.doc"); }, 20s)) << rig.ftp.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.web, "a=shareDoc&act=del&id=7"); }, 20s))
        << rig.web.Output();
    EXPECT_EQ(Count(rig.ftp.Output(), "DELE "), 1u) << "the No deleted nothing";
    EXPECT_EQ(Count(rig.web.Output(), "a=shareDoc&act=del"), 1u);

    // The toolbox's courseware command opens the file dialog: the clip's
    // path typed and Enter. Its record, conversion and upload follow.
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "members", "cb:teacherTools|addFile"));
    const uint32_t files = WaitWindow([](const std::string& t) { return t == "Open" || t == "打开"; }, 30s);
    ASSERT_NE(files, 0u) << Err(alice);
    // Keys typed before the dialog has its focus are lost, and a completion
    // list the typing opened may take an Enter: typed again (over what is
    // there) until the dialog takes the path. A path that came out wrong
    // gets the dialog's own warning, under the dialog's title: answered first.
    const auto isFileDialog = [](const std::string& t) { return t == "Open" || t == "打开"; };
    bool taken = false;
    for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
        if (const uint32_t warning = WaitWindow(isFileDialog, 1s, files)) {
            x.Click(warning, 4, 4);
            x.Key(krtest::kXkReturn);
            EXPECT_TRUE(Gone(warning));
        }
        x.Click(files, 4, 4);
        x.Key('a', true);
        x.Type(clip);
        x.Key(krtest::kXkReturn);
        taken = rig.WaitUntil([&] { return !x.IsMapped(files); }, 5s);
        if (!taken) {
            x.Key(krtest::kXkReturn);
            taken = rig.WaitUntil([&] { return !x.IsMapped(files); }, 5s);
        }
    }
    ASSERT_TRUE(taken) << "Enter takes the typed path; windows: " << MappedTitles();
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.web, "a=coursesFile&act=add&type=3"); }, 20s))
        << rig.web.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.ftp, "STOR ") && rig.Printed(rig.ftp, "4321.ts"); }, 90s))
        << rig.ftp.Output() << Err(alice);
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.web, "a=coursesFile&act=complete&id=4321"); }, 30s))
        << rig.web.Output();

    // Alice leaves; closing the room window ends the program with 0.
    ASSERT_TRUE(x.Close(stage));
    const uint32_t room = WaitWindow(Is("QuorvelTavren"), 30s);
    ASSERT_NE(room, 0u) << "the room page comes back";
    ASSERT_TRUE(x.Close(room));
    EXPECT_EQ(alice.process->Wait(60s), 0) << Err(alice);
}

}  // namespace
