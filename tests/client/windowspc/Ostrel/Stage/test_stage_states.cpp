// The stage's window states on a real stage with recording panels: widening,
// the seats while the teacher answers, the main panel, the quiz panel, the
// chat zoom, the teaching area filling the window, and minimising in class.
#include "DialogLocalVideo.h"
#include "KRStageFixture.h"
#include "VideoStatic.h"

namespace {

class StageStates : public StageTest {
protected:
    bool Started() const { return stage && stage->StartupDone(); }
    QRect Geo(int id) const { return Panel(id)->Widget()->geometry(); }
    bool Shown(int id) const { return Panel(id)->Widget()->isVisible(); }
    // Opens a stage as `uid` and runs `body` on it once it has started.
    void RunStage(uint32_t uid, const std::function<void(CDialogStageEdu&)>& body) {
        OpenAs(uid);
        info->answers.push_back({"确定要离开本课时", uid == kTeacher ? 6 : 1});
        CDialogStageEdu& s = NewStage();
        auto script = Script({{[&] { return Started(); }, [&] {
                                   s.resize(1000, 600);
                                   krtest::ProcessQueued();
                                   s.ApplyLayout();
                                   body(s);
                                   if (s.isMinimized()) s.showNormal();
                                   Close();
                               }}});
        s.DoModal();
        EXPECT_FALSE(timedOut);
    }
};

using P = CDialogStageEdu;

TEST_F(StageStates, ArrangementsOnTheTeachersStage) {
    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        // The seats while the teacher answers a student, and back.
        EXPECT_TRUE(s.SwapSeatPanels(false));
        EXPECT_FALSE(s.TeacherPanel()->isVisible());
        EXPECT_TRUE(s.StudentPanel()->isVisible());
        EXPECT_EQ(s.StudentPanel()->geometry(), QRect(0, 0, 251, 218));
        EXPECT_FALSE(s.SwapSeatPanels(true));
        EXPECT_TRUE(s.TeacherPanel()->isVisible());
        EXPECT_FALSE(s.StudentPanel()->isVisible());
        EXPECT_TRUE(s.SwapSeatPanels(true));

        // The local video window sits 10 and 12 pixels inside the board's
        // lower right corner and follows the stage.
        const auto corner = [&] {
            const QRect f = s.LocalVideoWindow()->frameGeometry();
            const QPoint board = s.mapToGlobal(QPoint(251 + 749, 400));
            return QPoint(board.x() - (f.x() + f.width()), board.y() - (f.y() + f.height()));
        };
        s.PlaceLocalVideoWindow(true);
        EXPECT_TRUE(s.LocalVideoWindow()->IsSized());
        EXPECT_EQ(corner(), QPoint(10, 12));
        s.move(s.pos() + QPoint(30, 20));
        EXPECT_TRUE(krtest::WaitFor([&] { return corner() == QPoint(10, 12); }));

        // The chat zoomed over the board and back beside the bulletin.
        s.ZoomChat(true);
        EXPECT_EQ(Chat()->Widget()->geometry(), QRect(251, 0, 749, 600));
        EXPECT_FALSE(Shown(P::kPanelTools));
        EXPECT_FALSE(Shown(P::kPanelBulletin));
        s.ZoomChat(false);
        EXPECT_EQ(Chat()->Widget()->geometry(), QRect(251, 438, 528, 162));
        EXPECT_TRUE(Shown(P::kPanelTools));

        // The main panel in the chat's place keeps the chat's zoom when it goes.
        s.ZoomChat(true);
        s.ShowMainWebPanel(true);
        EXPECT_EQ(info->GetDisplayMode(), 1);
        EXPECT_TRUE(Shown(P::kPanelMain));
        EXPECT_FALSE(Chat()->Widget()->isVisible());
        EXPECT_EQ(Geo(P::kPanelMain), QRect(251, 438, 749, 162));

        // The quiz panel grows over the board; a second identical call
        // changes nothing.
        s.MaximiseQuizPanel(true);
        EXPECT_EQ(info->GetDisplayMode(), 2);
        EXPECT_EQ(Geo(P::kPanelMain), QRect(251, 0, 749, 600));
        EXPECT_FALSE(Shown(P::kPanelTools));
        s.MaximiseQuizPanel(true);
        EXPECT_EQ(Geo(P::kPanelMain), QRect(251, 0, 749, 600));
        s.MaximiseQuizPanel(false);
        EXPECT_EQ(info->GetDisplayMode(), 1);
        EXPECT_EQ(Geo(P::kPanelMain), QRect(251, 438, 749, 162));
        EXPECT_TRUE(Shown(P::kPanelTools));

        s.ShowMainWebPanel(false);
        EXPECT_EQ(info->GetDisplayMode(), 0);
        EXPECT_FALSE(Shown(P::kPanelMain));
        EXPECT_TRUE(Chat()->Widget()->isVisible());
        EXPECT_TRUE(s.IsChatZoomed());
        EXPECT_EQ(Chat()->Widget()->geometry(), QRect(251, 0, 749, 600));
        s.ZoomChat(false);

        // Display mode 2 from the layout: the main panel over the right side.
        info->SetDisplayMode(2);
        s.ApplyLayout();
        EXPECT_EQ(Geo(P::kPanelMain), QRect(251, 0, 749, 600));
        EXPECT_FALSE(Shown(P::kPanelTools));
        s.ShowMainWebPanel(false);
        EXPECT_EQ(Geo(P::kPanelMain), QRect(251, 438, 749, 162));

        // The teaching area filling the window hides the panels and asks for
        // the floating toolbar; the next layout brings them back.
        std::vector<std::pair<bool, bool>> floats;
        s.FloatTools() = [&](bool show, bool top) { floats.push_back({show, top}); };
        s.ApplyLayout();
        s.ToggleTeachAreaFull();
        EXPECT_TRUE(s.IsTeachAreaFull());
        EXPECT_FALSE(s.TeacherPanel()->isVisible());
        EXPECT_FALSE(Shown(P::kPanelMemberList));
        EXPECT_FALSE(Chat()->Widget()->isVisible());
        EXPECT_EQ(floats, (std::vector<std::pair<bool, bool>>{{true, false}}));
        s.ToggleTeachAreaFull();
        EXPECT_FALSE(s.IsTeachAreaFull());
        EXPECT_TRUE(s.TeacherPanel()->isVisible());
        EXPECT_TRUE(Shown(P::kPanelMemberList));
        EXPECT_TRUE(Chat()->Widget()->isVisible());
        s.FloatTools() = nullptr;
    });
}

TEST_F(StageStates, MinimisedIsNotLaidOutAndRestoreLaysOutOnce) {
    RunStage(kStudent, [&](CDialogStageEdu& s) {
        // The window's minimum track size keeps it at least 1000 wide.
        s.resize(500, 600);
        krtest::ProcessQueued();
        EXPECT_EQ(s.width(), 1000);
        EXPECT_EQ(s.Layout().clientWidth, 1000);
        // A student minimises without a box.
        info->SetRoomStatus(2);
        EXPECT_TRUE(s.OnSysMinimise());
        EXPECT_TRUE(s.isMinimized());
        const StageRect before = s.Layout().board;
        s.resize(1200, 700);
        krtest::ProcessQueued();
        EXPECT_EQ(s.Layout().board, before);
        events.clear();
        s.showNormal();
        krtest::ProcessQueued();
        EXPECT_EQ(std::count(events.begin(), events.end(), "layout-after-restore"), 1);
        EXPECT_TRUE(info->boxes.empty());
        info->SetRoomStatus(0);
    });
}

TEST_F(StageStates, TeacherMinimisingInClass) {
    const struct {
        const char* name;
        bool inClass, needsConfirm;
        int answer;
        bool minimised, asked, floats;
    } cases[] = {
        {"yes", true, true, 6, true, true, false},
        {"no", true, true, 7, false, true, false},
        {"no confirmation", true, false, 6, true, false, true},
        {"outside class", false, true, 6, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunStage(kTeacher, [&](CDialogStageEdu& s) {
            int floats = 0;
            s.FloatTools() = [&](bool, bool top) { floats += top ? 1 : 0; };
            info->SetRoomStatus(c.inClass ? 2 : 0);
            info->SetMinimizeNeedsConfirm(c.needsConfirm);
            info->answers.insert(info->answers.begin(), {"确定要最小化", c.answer});
            info->boxes.clear();
            EXPECT_EQ(s.OnSysMinimise(), c.minimised);
            EXPECT_EQ(s.isMinimized(), c.minimised);
            EXPECT_EQ(!info->boxes.empty(), c.asked);
            if (c.asked) {
                EXPECT_EQ(info->boxes[0].caption, "温馨提示");
            }
            EXPECT_EQ(floats, c.floats ? 1 : 0);
            // The window manager's minimise takes the same road.
            if (!c.minimised) {
                info->boxes.clear();
                s.showMinimized();
                krtest::ProcessQueued();
                EXPECT_FALSE(s.isMinimized());
                EXPECT_EQ(info->boxes.size(), 1u);
            }
            info->answers.erase(info->answers.begin());
            // `floats` ends with this body; the close may still show the toolbar.
            s.FloatTools() = nullptr;
        });
        stage.reset();
    }
}

}  // namespace

namespace {

TEST_F(StageStates, ToolsStripButtonsAndAskButton) {
    RunStage(kStudent, [&](CDialogStageEdu& s) {
        auto* tools = Panel(P::kPanelTools);
        // The tools page's load sent the ask state already: change it first.
        s.SetAskButton(1);
        tools->calls.clear();
        s.InitToolsShow(0x3000C);
        const auto shown = tools->Of("initToolsShow");
        ASSERT_EQ(shown.size(), 1u);
        // A student's own picture is hidden at the opening: bit 14 off.
        EXPECT_EQ(shown[0].args,
                  (std::vector<std::string>{"4095;" + std::to_string(0x3000C | (0xFC00 & ~(1u << 14)))}));
        // The ask button follows; an unchanged state is not sent again.
        const size_t asks = tools->Of("doShowStaus").size();
        EXPECT_GE(asks, 1u);
        s.SetAskButton(1);
        const size_t before = tools->Of("doShowStaus").size();
        s.SetAskButton(2);
        s.SetAskButton(2);
        s.SetAskButton(0);
        const auto all = tools->Of("doShowStaus");
        ASSERT_EQ(all.size(), before + 2);
        EXPECT_EQ(all[before].args, (std::vector<std::string>{"ask", "disable"}));
        EXPECT_EQ(all.back().args, (std::vector<std::string>{"ask", "none"}));
    });
}

}  // namespace
