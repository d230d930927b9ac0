// The stage's page commands through the application's "CB_Common" hand-over,
// chat sent through the fake message server, and the stage's file
// transfers against the FTP server of the tests.
#include <sys/stat.h>

#include <fstream>

#include "AppConfig.h"
#include "KRPlatform.h"
#include "KRStageFixture.h"
#include "PeerProcess.h"

namespace {

class StagePageCommands : public StageTest {
protected:
    int Run(std::vector<Step> steps) {
        CDialogStageEdu& s = NewStage();
        auto script = Script(std::move(steps));
        return s.DoModal();
    }
    bool Started() const { return stage && stage->StartupDone(); }
    // A page command as the page sends it.
    std::string Cmd(const std::string& group, const std::vector<std::string>& params) {
        std::string r = "untouched";
        app->JsCommonCall(group, params, r);
        return r;
    }
    bool SawChat(const std::string& text) const { return Saw("chat:" + text); }
    std::vector<std::string> Flushed() const {
        std::vector<std::string> out;
        for (const auto& c : Chat()->Of("dispMsgVBArray")) out.push_back(c.args[0]);
        return out;
    }
    bool FlushedHas(const std::string& part) const {
        for (const auto& f : Flushed())
            if (f.find(part) != std::string::npos) return true;
        return false;
    }
    size_t BoxesWith(const std::string& text) const {
        size_t n = 0;
        for (const auto& b : info->boxes) n += b.text.find(text) != std::string::npos;
        return n;
    }
    void BulletinAs(uint32_t uid);
    std::string Api() const { return std::string("http://") + info->GetWebServer() + info->GetWebApiPath(); }
};

// Every group and sub-command name in any case reaches its handler; unknown
// sub-commands answer "" and change nothing; missing numbers read 0; the
// "getPara" texts on a teacher's stage.
TEST_F(StagePageCommands, TeacherTableAndParameterTexts) {
    OpenAs(kTeacher);
    member.SetPswDigest("0123456789abcdef0123456789abcdef");
    info->answers = {{"确定要离开本课时", 6}};
    SetSendMsgKeyMode(0);
    Run({{[&] { return Started() && Chat()->loaded && Panel(CDialogStageEdu::kPanelMemberList)->loaded; }, [&] {
              const std::string api = Api();
              const std::string psw = "0123456789abcdef0123456789abcdef";
              info->SetAllowAskCache(1);
              const std::string lessonId = std::to_string(info->GetLessonId());
              const std::string area = std::to_string(stage->Layout().lh + 32);
              const std::string status = std::to_string(info->GetRoomStatus());
              const struct {
                  const char* group;
                  std::vector<std::string> params;
                  std::string answer;
              } cases[] = {
                  {"bs", {"getPara"}, "12," + lessonId + ",1001,1," + api},
                  {"BS", {"GETPARA", "x"}, "12," + lessonId + ",1001,1," + api},
                  {"ask", {"getpara"}, lessonId + ",1001,Alice," + psw + "," + api},
                  {"tc", {"getPara"}, "12," + lessonId + ",1001,1," + status + ",0,1,0," + area + "," + psw + "," + api + ",1"},
                  {"teacherTools", {"getPara"}, "12," + lessonId + ",1001,Alice," + psw + "," + status},
                  {"TEACHERTOOLS", {"getPsw"}, psw},
                  {"bs", {"noSuchCommand", "1"}, ""},
                  {"tc", {}, ""},
                  {"qb", {"commit", "1"}, ""},
                  {"Tools", {"TB_Record"}, ""},
                  {"msg", {"sendMode", "1"}, ""},
                  {"tc", {"PRIVATECHAT", "2001", "Bob"}, ""},
                  {"msg", {"syncPeople", "2001,2002"}, ""},
                  {"teacherTools", {"modiFile", "{\"id\":5}"}, ""},
                  // No transfer 12 runs: nothing is cancelled.
                  {"bs", {"cancel", "u12"}, "0"},
                  {"bs", {"cancel"}, "0"},
              };
              for (const auto& c : cases) {
                  SCOPED_TRACE(std::string(c.group) + "/" + (c.params.empty() ? "" : c.params[0]));
                  EXPECT_EQ(Cmd(c.group, c.params), c.answer);
              }
              EXPECT_EQ(GetSendMsgKeyMode(), 1);
              Cmd("msg", {"SENDMODE", "x1"});
              EXPECT_EQ(GetSendMsgKeyMode(), 0);
              const auto chosen = Chat()->Of("choosePeople");
              ASSERT_EQ(chosen.size(), 1u);
              EXPECT_EQ(chosen[0].args, (std::vector<std::string>{"2001", "Bob"}));
              auto* list = Panel(CDialogStageEdu::kPanelMemberList);
              ASSERT_EQ(list->Of("selectStudent").size(), 1u);
              EXPECT_EQ(list->Of("selectStudent")[0].args[0], "2001,2002");
              ASSERT_EQ(list->Of("updateMediaRecord").size(), 1u);

              // The question state: nobody answered, a question no longer
              // active, else the remote-control status.
              const auto tcState = [&] {
                  const std::string t = Cmd("tc", {"getPara"});
                  size_t at = 0;
                  for (int i = 0; i < 5; ++i) at = t.find(',', at) + 1;
                  return t.substr(at, t.find(',', at) - at);
              };
              info->SetStudentUidInAsking(2001);
              info->SetAskActive(false);
              EXPECT_EQ(tcState(), "4");
              info->SetAskActive(true);
              EXPECT_EQ(tcState(), std::to_string(info->GetRemoteContorlStatus()));
              info->SetStudentUidInAsking(0);
              EXPECT_EQ(tcState(), "0");
              // The digest never reaches the log.
              EXPECT_EQ(LogText().find(psw), std::string::npos);
              Close();
          }}});
    EXPECT_FALSE(timedOut);
}

// The bulletin's boxes on both roles: a student may not edit the bulletin,
// only the teacher's bulletin reaches the room, and closing a changed
// bulletin answers by the user's choice.
void StagePageCommands::BulletinAs(uint32_t uid) {
    {
        OpenAs(uid);
        info->boxes.clear();
        const bool teacher = uid == kTeacher;
        // The leave question: Yes for the teacher, OK for a student.
        const int leave = teacher ? 6 : 1;
        info->answers = {{"确定要离开本课时", leave}};
        Run({{[&] { return Started() && stage->IsLoggedOn(); }, [&] {
                  EXPECT_EQ(Cmd("bs", {"editBulletin"}), "");
                  EXPECT_EQ(BoxesWith("只有老师才能修改公告。"), teacher ? 0u : 1u);
                  if (!teacher) {
                      EXPECT_EQ(info->boxes.back().caption, "提示@10");
                  }
                  Cmd("bs", {"broadcastBulletin", "明天考试"});
                  StageWire::Peer peer;
                  bool sent = false;
                  while (!sent && wire.NextPeerMessage(teacher ? 5000 : 500, &peer)) sent = peer.type == 0x200B;
                  EXPECT_EQ(sent, teacher);
                  if (sent) {
                      EXPECT_EQ(peer.type, 0x200B);
                      const std::string gbk = krplat::Utf8ToGbk("明天考试");
                      EXPECT_EQ(std::string(peer.payload.begin(), peer.payload.end()).find(gbk), 0u);
                  }
                  // Closing a changed bulletin: the answer is the choice.
                  bool closed = false;
                  stage->m_bBulletinEditorOpen = true;
                  stage->m_closeBulletinEditor = [&] { closed = true; };
                  const struct {
                      int answer;
                      std::vector<std::string> params;
                      std::string result;
                      bool closes;
                  } cases[] = {
                      {2, {"closeBulletin", "1"}, "cancel", false},
                      {6, {"closeBulletin", "1"}, "save", false},
                      {7, {"closeBulletin", "1"}, "", true},
                      {7, {"closeBulletin", "1", "0"}, "", false},
                      {6, {"closeBulletin", "0"}, "", true},
                      {6, {"closeBulletin", "0", "0"}, "", false},
                  };
                  for (const auto& c : cases) {
                      closed = false;
                      info->answers = {{"公告内容已修改", c.answer}, {"确定要离开本课时", leave}};
                      EXPECT_EQ(Cmd("bs", c.params), c.result) << c.answer << " " << c.params.size();
                      EXPECT_EQ(closed, c.closes) << c.answer << " " << c.params.size();
                  }
                  EXPECT_EQ(info->boxes.back().caption, "保存公告内容@10");
                  stage->m_bBulletinEditorOpen = false;
                  EXPECT_EQ(Cmd("bs", {"closeBulletin", "1"}), "") << "no editor, no question";
                  Close();
              }}});
        EXPECT_FALSE(timedOut);
    }
}
TEST_F(StagePageCommands, BulletinOfTheTeacher) { BulletinAs(kTeacher); }
TEST_F(StagePageCommands, BulletinOfAStudent) { BulletinAs(kStudent); }

// Chat leaves as one GBK record [n][nickname][text][0]: a room message is
// shown when the server brings it back, a private one at once.
TEST_F(StagePageCommands, ChatRecordsThroughTheServer) {
    OpenAs(kTeacher);
    member.SetNickName("张老师");
    info->answers = {{"确定要离开本课时", 6}};
    const std::string room = "同学们好 <b>x</b>";
    StageWire::Request req;
    Run({{[&] { return Started() && stage->IsLoggedOn() && Chat()->loaded; }, [&] {
              // The application's route for "CB_SendTextMessage".
              app->SendTextMessage(room, 0);
              EXPECT_FALSE(SawChat(room)) << "a room message waits for the server";
              ASSERT_TRUE(wire.NextRequestOf(17, 5000, &req));
              EXPECT_EQ(req.destKind, 2);
              EXPECT_EQ(req.dst, kRoom);
              const std::string nick = krplat::Utf8ToGbk("张老师");
              const std::string want = std::string(1, static_cast<char>(nick.size())) + nick +
                                       krplat::Utf8ToGbk(room) + std::string(1, '\0');
              EXPECT_EQ(std::string(req.data.begin(), req.data.end()), want);
          }},
         {[&] { return SawChat(room); }, [&] {
              // The empty text asks and sends nothing; the next record is the
              // private one.
              app->SendTextMessage("", 0);
              EXPECT_EQ(BoxesWith("请输入消息内容."), 1u);
              stage->SendTextMessage("悄悄话", kStudent, 1);
              EXPECT_TRUE(SawChat("悄悄话")) << "a private message shows at once";
              ASSERT_TRUE(wire.NextRequestOf(17, 5000, &req));
              EXPECT_EQ(req.destKind, 1);
              EXPECT_EQ(req.dst, kStudent);
              EXPECT_EQ(std::string(req.data.begin() + 1 + req.data[0], req.data.end()),
                        krplat::Utf8ToGbk("悄悄话") + std::string(1, '\0'));
          }},
         {[&] { return FlushedHas("悄悄话"); }, [&] { Close(); }}});
    EXPECT_FALSE(timedOut);
    // The room line came back as the teacher's own, escaped; the private one
    // is marked.
    EXPECT_TRUE(FlushedHas("我对大家说"));
    EXPECT_TRUE(FlushedHas("同学们好 &lt;b&gt;x&lt;/b&gt;"));
    EXPECT_TRUE(FlushedHas("[私聊]"));
}

}  // namespace
