// The stage's page commands through the application's "CB_Common" hand-over,
// chat sent through the fake message server, and the stage's file
// transfers against the FTP server of the tests.
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include "AppConfig.h"
#include "CoursewareTranscode.h"
#include "KRPlatform.h"
#include "KRStageFixture.h"
#include "KRTestChild.h"
#include "PeerProcess.h"
#include "StagePageRules.h"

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
    void TearDown() override {
        StageTest::TearDown();
        ftpd.Stop();
        unsetenv("TAVREN_DATA_ROOT");
    }
    // The FTP server of the tests with one folder per server entry, and the
    // lesson's configuration naming it (the image server dead with
    // `deadImages`).
    void StartFtp(std::vector<std::string> knobs = {}, bool deadImages = false, const std::string& extraCfg = "") {
        // The FTP server is a script: its waits keep the system's length
        // on a loaded machine.
        KRTimingProfile t = KRGetTiming();
        t.ftpConnectMs = KRTimingProfile{}.ftpConnectMs;
        t.ftpReplyMs = KRTimingProfile{}.ftpReplyMs;
        KRSetTiming(t);
        ftpRoot = dir + "/ftproot";
        mkdir(ftpRoot.c_str(), 0700);
        for (const char* sub : {"/general", "/video", "/share", "/image"}) mkdir((ftpRoot + sub).c_str(), 0700);
        std::vector<std::string> args = {"--user", "up", "--password", "s3cret", "--root", ftpRoot};
        args.insert(args.end(), knobs.begin(), knobs.end());
        ASSERT_TRUE(ftpd.Start("ftp_server", args, 10000)) << ftpd.Output();
        const std::string addr = "127.0.0.1:" + ftpd.ReadyLine().substr(6);
        const std::string images = deadImages ? "127.0.0.1:1" : addr;
        std::string cfg = R"({"error":0,"id":")" + std::to_string(kDomain) + R"(","domainSeverIP":")" +
                          wire.DomainServerIp() + R"(")";
        const struct {
            const char *prefix, *path;
            std::string ip;
        } entries[] = {{"ftp", "/general", addr}, {"videoFtp", "/video", addr}, {"shareFtp", "/share/", addr},
                       {"imageFtp", "image", images}};
        for (const auto& e : entries)
            cfg += std::string(",\"") + e.prefix + R"(IP":")" + e.ip + "\",\"" + e.prefix + R"(User":"up",")" +
                   e.prefix + R"(Psw":"s3cret",")" + e.prefix + R"(Path":")" + e.path + "\"";
        cfg += extraCfg + R"(,"imageHttpUrl":"http://)" + server + R"(/img/"})";
        web.SetAction("getServerConfig", fakeweb::Reply::Json(cfg));
        ASSERT_EQ(info->ReadVentrelServerInfoFromWeb(), 1);
        term->SetDomainServerIp(wire.DomainServerIp().c_str());
    }
    static void WriteFile(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string ReadAll(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    bool FtpSaw(const std::string& line) { return ftpd.Output().find(line + "\n") != std::string::npos; }
    std::vector<krtest::PanelCall> BulletinCalls(const std::string& fn) const {
        return Panel(CDialogStageEdu::kPanelBulletin)->Of(fn);
    }
    bool BulletinGot(const std::string& fn, const std::vector<std::string>& args) const {
        for (const auto& c : BulletinCalls(fn))
            if (c.args == args) return true;
        return false;
    }
    int WebCalls(const std::string& act, const std::string& id) const {
        int n = 0;
        for (const auto& r : web.Requests())
            n += r.Param("a") == "shareDoc" && r.Param("act") == act && (id.empty() || r.Param("id") == id);
        return n;
    }
    // The "coursesFile" steps in their order, each as "act:param" for `param`.
    std::vector<std::string> CoursesSteps(const std::string& param) const {
        std::vector<std::string> out;
        for (const auto& r : web.Requests())
            if (r.Param("a") == "coursesFile") out.push_back(r.Param("act") + ":" + r.Param(param));
        return out;
    }
    // Courseware records get ids from `firstId` on; the other steps succeed.
    void AnswerCoursesFile(int firstId) {
        auto next = std::make_shared<int>(firstId);
        web.SetActionHandler("coursesFile", [next](const fakeweb::RecordedRequest& r) {
            if (r.Param("act") == "add")
                return fakeweb::Reply::Json(R"({"error":0,"rec":{"id":")" + std::to_string((*next)++) + R"("}})");
            return fakeweb::Reply::Json(R"({"error":0})");
        });
    }
    // The web service has heard the step (they go out on the lesson's queue).
    bool WebHeard(const std::string& step) const {
        const auto steps = CoursesSteps("id");
        return std::find(steps.begin(), steps.end(), step) != steps.end();
    }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    PeerProcess ftpd;
    std::string ftpRoot;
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

// The bulletin's shared files and the toolbox's deletes against the FTP
// server: a download into the chosen path with its steps on the bulletin
// page, deletes on Yes only, and remote paths that would leave a server's
// root refused.
TEST_F(StagePageCommands, SharedFilesAndDeletesOnTheFtpServer) {
    OpenAs(kTeacher);
    StartFtp();
    info->answers = {{"确定要离开本课时", 6}, {"确定要删除共享文档吗", 7}};
    WriteFile(ftpRoot + "/share/doc1.txt", "shared text");
    WriteFile(ftpRoot + "/share/doc2.txt", "to go");
    WriteFile(ftpRoot + "/general/c.mp3", "media");
    WriteFile(ftpRoot + "/x.txt", "outside");
    const std::string saved = dir + "/saved.txt";
    web.SetAction("shareDoc", fakeweb::Reply::Json(R"({"error":0})"));
    std::vector<std::string> asked;
    Run({{[&] { return Started() && Panel(CDialogStageEdu::kPanelBulletin)->loaded; }, [&] {
              stage->ChooseFiles() = [&](bool save, const std::string& filter, const std::string& proposed) {
                  asked = {save ? "save" : "open", filter, proposed};
                  return std::vector<std::string>{saved};
              };
              EXPECT_EQ(Cmd("bs", {"downShare", "7", "doc1.txt", "报告.txt"}), saved);
              EXPECT_EQ(asked, (std::vector<std::string>{"save", "*.txt|*.txt|All Files (*.*)|*.*||", "报告.txt"}));
              // No first, then Yes: one delete on the server and at the web service.
              Cmd("bs", {"delShare", "8", "doc2.txt", "名<b>"});
              info->answers = {{"确定要离开本课时", 6}, {"确定要删除共享文档吗", 6}};
              Cmd("bs", {"delShare", "8", "doc2.txt", "名<b>"});
              Cmd("bs", {"delShare", "9", "../x.txt", "x"});
              Cmd("teacherTools", {"delFile", "5", "c.mp3"});
          }},
         {[&] { return BulletinGot("ftpFinished", {"7", "0", "1"}) && Saw("ftp finished:2:8:ok") &&
                       Saw("ftp finished:0:5:ok"); },
          [&] { Close(); }}});
    EXPECT_FALSE(timedOut) << ftpd.Output();
    EXPECT_EQ(ReadAll(saved), "shared text");
    EXPECT_TRUE(BulletinGot("ftpInit", {"7", "0"}));
    EXPECT_EQ(BoxesWith("确定要删除共享文档吗？<br>名&lt;b&gt;"), 2u);
    EXPECT_FALSE(FtpSaw("DELE /x.txt"));
    EXPECT_TRUE(FtpSaw("DELE /share/doc2.txt"));
    EXPECT_TRUE(FtpSaw("DELE /general/c.mp3"));
    EXPECT_EQ(ReadAll(ftpRoot + "/x.txt"), "outside");
    ASSERT_TRUE(web.WaitCount("shareDoc", 1, 5000));
    EXPECT_EQ(WebCalls("del", "8"), 1);
    EXPECT_EQ(WebCalls("del", "9"), 0);
    const auto removed = Panel(CDialogStageEdu::kPanelMemberList)->Of("removeMedia");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].args[0], "5");
    // Deletes are not shown on the bulletin.
    for (const auto& c : BulletinCalls("ftpFinished")) EXPECT_EQ(c.args[0], "7");
}

// Cancelling a download from the bulletin: at or below 4 MiB at once, above
// it after the question; a cancelled download never reports "ftpFinished".
TEST_F(StagePageCommands, CancelAsksOnlyAboveFourMiB) {
    OpenAs(kTeacher);
    StartFtp({"--throttle", "4000000"});
    info->answers = {{"确定要离开本课时", 6}, {"确定要取消文件", 7}};
    WriteFile(ftpRoot + "/share/big.bin", std::string(24 << 20, 'b'));
    std::string first, no, yes;
    Run({{[&] { return Started() && Panel(CDialogStageEdu::kPanelBulletin)->loaded; }, [&] {
              stage->ChooseFiles() = [&](bool, const std::string&, const std::string& proposed) {
                  return std::vector<std::string>{dir + "/" + proposed};
              };
              Cmd("bs", {"downShare", "12", "big.bin", "b.bin"});
          }},
         {[&] { return info->GetFtpTransferProgress(12, FtpItem::KIND_DOWNLOAD) >= 0x400001; },
          [&] {
              no = Cmd("bs", {"cancel", "12"});
              info->answers = {{"确定要离开本课时", 6}, {"确定要取消文件", 6}};
              yes = Cmd("bs", {"cancel", "12"});
          }},
         // The next job starts on a fresh connection of the queue's worker.
         {[&] { return Saw("ftp finished:2:12:failed"); },
          [&] { Cmd("bs", {"downShare", "11", "big.bin", "a.bin"}); }},
         {[&] { return BulletinGot("ftpInit", {"11", "0"}); }, [&] { first = Cmd("bs", {"cancel", "11"}); }},
         {[&] { return Saw("ftp finished:2:11:failed") && Saw("ftp finished:2:12:failed"); }, [&] { Close(); }}});
    EXPECT_FALSE(timedOut) << ftpd.Output();
    EXPECT_EQ(first, "1");
    EXPECT_EQ(no, "0");
    EXPECT_EQ(yes, "1");
    ASSERT_EQ(BoxesWith("确定要取消文件下载？"), 2u);
    for (const auto& b : info->boxes)
        if (b.text == "确定要取消文件下载？") {
            EXPECT_EQ(b.caption, "确定取消");
        }
    EXPECT_TRUE(BulletinCalls("ftpFinished").empty());
}

// Pasted pictures: the plain names found in "temp" go to the image server
// under "/YYYYMMDD/<uid>/", and the message is sent once, after the last
// upload, pointing at the image server's web folder.
TEST_F(StagePageCommands, ChatPicturesUploadedBeforeTheMessage) {
    setenv("TAVREN_DATA_ROOT", dir.c_str(), 1);
    OpenAs(kTeacher);
    StartFtp();
    info->answers = {{"确定要离开本课时", 6}};
    mkdir((dir + "/temp").c_str(), 0700);
    WriteFile(dir + "/temp/a.png", "picture a");
    WriteFile(dir + "/temp/b.png", "picture b");
    WriteFile(dir + "/secret.png", "not a picture of the chat");
    const std::string text = std::string("看") + kChatPicturePrefix + "a.png\">" + kChatPicturePrefix +
                             "../secret.png\">" + kChatPicturePrefix + "b.png\">";
    const std::string folder = ChatPictureRemoteFolder(static_cast<long>(time(nullptr)), kTeacher);
    StageWire::Request req;
    Run({{[&] { return Started() && stage->IsLoggedOn(); }, [&] {
              app->SendTextMessage(text, 0);
              EXPECT_EQ(stage->PendingChatSends(), 2u);
          }},
         {[&] { return stage->PendingChatSends() == 0; }, [&] {
              ASSERT_TRUE(wire.NextRequestOf(17, 5000, &req));
              Close();
          }}});
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(ReadAll(ftpRoot + "/image" + folder + "a.png"), "picture a");
    EXPECT_EQ(ReadAll(ftpRoot + "/image" + folder + "b.png"), "picture b");
    EXPECT_EQ(ftpd.Output().find("secret"), std::string::npos);
    const std::string sent(req.data.begin() + 1 + req.data[0], req.data.end() - 1);
    const std::string web = "http://" + server + "/img" + folder.substr(0, folder.size() - 1);
    EXPECT_EQ(sent, krplat::Utf8ToGbk(ReplaceChatPictureFolder(text, web)));
    EXPECT_NE(sent.find(web + "/a.png"), std::string::npos) << sent;
    // Sent once.
    EXPECT_FALSE(wire.NextRequestOf(17, 300, &req));
}

// A picture whose upload fails still counts down: the message goes, and
// the failure is shown in its box.
TEST_F(StagePageCommands, FailedPictureStillLetsTheMessageGo) {
    setenv("TAVREN_DATA_ROOT", dir.c_str(), 1);
    OpenAs(kTeacher);
    StartFtp({}, true);
    info->answers = {{"确定要离开本课时", 6}};
    mkdir((dir + "/temp").c_str(), 0700);
    WriteFile(dir + "/temp/a.png", "picture a");
    StageWire::Request req;
    Run({{[&] { return Started() && stage->IsLoggedOn(); },
          [&] { stage->SendTextMessage(std::string("x") + kChatPicturePrefix + "a.png\">", 0, 1); }},
         {[&] { return stage->PendingChatSends() == 0; }, [&] {
              ASSERT_TRUE(wire.NextRequestOf(17, 5000, &req));
              Close();
          }}});
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
        return e.rfind("ftp finished:3:", 0) == 0 && e.size() > 7 && e.substr(e.size() - 7) == ":failed";
    }));
    const std::string sent(req.data.begin() + 1 + req.data[0], req.data.end() - 1);
    EXPECT_EQ(sent.substr(0, 1), "x");
    EXPECT_EQ(sent.find("../../temp"), std::string::npos) << sent;
}

// A download the server refuses shows the queue's text in the "FTP失败@20"
// box and finishes as failed on the bulletin.
TEST_F(StagePageCommands, FailedDownloadShowsItsBox) {
    OpenAs(kTeacher);
    StartFtp({"--fail-retr"});
    info->answers = {{"确定要离开本课时", 6}};
    WriteFile(ftpRoot + "/share/doc1.txt", "shared text");
    Run({{[&] { return Started() && Panel(CDialogStageEdu::kPanelBulletin)->loaded; }, [&] {
              stage->ChooseFiles() = [&](bool, const std::string&, const std::string&) {
                  return std::vector<std::string>{dir + "/got.txt"};
              };
              Cmd("bs", {"downShare", "7", "doc1.txt", "doc1.txt"});
          }},
         {[&] { return BulletinGot("ftpFinished", {"7", "0", "0"}); }, [&] { Close(); }}});
    EXPECT_FALSE(timedOut);
    size_t failed = 0;
    for (const auto& b : info->boxes) failed += b.caption == "FTP失败@20";
    EXPECT_EQ(failed, 1u);
}

// The chat window floats as a tool window titled "消息窗口" at its saved
// place (or the work area's corner) and docks back; its page keeps its
// lines and learns each move.
TEST_F(StagePageCommands, ChatWindowDocksAndFloats) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    Run({{[&] { return Started() && Chat()->loaded; }, [&] {
              QWidget* w = Chat()->Widget();
              const QRect docked = w->geometry();
              stage->AddSystemLine("保留");
              stage->SetFloatChatRect({100, 120, 500, 300});
              stage->DockChatWindow(3);
              EXPECT_TRUE(stage->IsChatFloating());
              EXPECT_TRUE(w->isWindow());
              EXPECT_TRUE(w->windowFlags() & Qt::Tool);
              EXPECT_EQ(w->windowTitle().toStdString(), "消息窗口");
              EXPECT_EQ(w->geometry(), QRect(100, 120, 500, 300));
              stage->DockChatWindow(1);
              EXPECT_FALSE(stage->IsChatFloating());
              EXPECT_FALSE(w->isWindow());
              EXPECT_EQ(w->geometry(), docked);
              // Where it floated is kept for the next time; an unusable place
              // gives the corner.
              stage->SetFloatChatRect({100, 120, 0, 300});
              stage->DockChatWindow(2);
              const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
              EXPECT_EQ(w->geometry(), QRect(work.right() + 1 - 480, work.bottom() + 1 - 280, 480, 280));
              EXPECT_TRUE(w->isVisible());
              // Hidden while nothing covers it.
              stage->DockChatWindow(2);
              EXPECT_FALSE(w->isVisible());
              stage->DockChatWindow(1);
              Close();
          }}});
    EXPECT_FALSE(timedOut);
    std::vector<std::string> zooms;
    for (const auto& c : Chat()->Of("dispZoom")) zooms.push_back(c.args[0]);
    EXPECT_EQ(zooms, (std::vector<std::string>{"none", "", "none", "none", ""}));
    EXPECT_TRUE(FlushedHas("保留"));
}

// The toolbox's courseware choice: media files by extension become records
// of their kind (video from kind 5 on) announced to the web service; other
// files are skipped; the page learns that the uploads are being prepared.
TEST_F(StagePageCommands, CoursewareFilesByTheirKind) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    int next = 30;
    web.SetActionHandler("coursesFile", [&next](const fakeweb::RecordedRequest& r) {
        if (r.Param("act") == "add")
            return fakeweb::Reply::Json(R"({"error":0,"rec":{"id":")" + std::to_string(++next) + R"("}})");
        return fakeweb::Reply::Json(R"({"error":0})");
    });
    for (const char* f : {"/a.MP3", "/b.flv", "/c.txt"}) WriteFile(dir + f, "not really media");
    std::string answer, none;
    std::vector<std::string> filterSeen;
    Run({{[&] { return Started(); }, [&] {
              stage->ChooseFiles() = [&](bool save, const std::string& filter, const std::string&) {
                  filterSeen = {save ? "save" : "open", filter};
                  return std::vector<std::string>{dir + "/a.MP3", dir + "/b.flv", dir + "/c.txt"};
              };
              answer = Cmd("teacherTools", {"addFile"});
              stage->ChooseFiles() = [](bool, const std::string&, const std::string&) {
                  return std::vector<std::string>{};
              };
              none = Cmd("teacherTools", {"addFile"});
          }},
         // The records are asked for on the web worker.
         {[&] { return Saw("courseware record:31") && Saw("courseware record:32"); }, [&] {
              Cmd("teacherTools", {"upFileCancel", "31"});
              Close();
          }}});
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(answer, "1准备上传多媒体课件.||10");
    EXPECT_EQ(none, "0");
    ASSERT_EQ(filterSeen.size(), 2u);
    EXPECT_EQ(filterSeen[0], "open");
    EXPECT_EQ(filterSeen[1].rfind("教育课件(*.wma;", 0), 0u);
    EXPECT_TRUE(Saw("courseware:a.MP3:3:0"));
    EXPECT_TRUE(Saw("courseware:b.flv:13:1"));
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("courseware:", 0) == 0; }),
              2);
    std::vector<std::string> types;
    for (const auto& r : web.Requests())
        if (r.Param("a") == "coursesFile" && r.Param("act") == "add") types.push_back(r.Param("type"));
    EXPECT_EQ(types, (std::vector<std::string>{"3", "13"}));
}

// The courseware record is asked for on the web worker: while the web
// service holds its answer the command has answered, the GUI thread goes on
// with what is posted to it, and the stage closes without waiting. The late
// answer then starts no conversion, and its job is freed.
TEST_F(StagePageCommands, CoursewareRecordDoesNotHoldTheGuiThread) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    // A held request is not given up as stalled meanwhile.
    KRTimingProfile t = KRGetTiming();
    t.webStallMs = 60000;
    KRSetTiming(t);
    struct Hold {
        std::mutex mu;
        std::condition_variable cv;
        bool released = false;
        void Release() {
            {
                std::lock_guard<std::mutex> lk(mu);
                released = true;
            }
            cv.notify_all();
        }
        bool Released() {
            std::lock_guard<std::mutex> lk(mu);
            return released;
        }
    };
    auto hold = std::make_shared<Hold>();
    web.SetActionHandler("coursesFile", [hold](const fakeweb::RecordedRequest&) {
        std::unique_lock<std::mutex> lk(hold->mu);
        hold->cv.wait_for(lk, std::chrono::seconds(30), [&] { return hold->released; });
        return fakeweb::Reply::Json(R"({"error":0,"rec":{"id":"51"}})");
    });
    struct ReleaseAtEnd {
        std::shared_ptr<Hold> h;
        ~ReleaseAtEnd() { h->Release(); }
    } releaseAtEnd{hold};
    WriteFile(dir + "/a.MP3", "not really media");
    std::string answer;
    bool answeredWhileHeld = false, postedWhileHeld = false;
    const int code = Run({{[&] { return Started(); }, [&] {
                               stage->ChooseFiles() = [&](bool, const std::string&, const std::string&) {
                                   return std::vector<std::string>{dir + "/a.MP3"};
                               };
                               answer = Cmd("teacherTools", {"addFile"});
                               answeredWhileHeld = !hold->Released();
                           }},
                          {[&] { return web.Count("coursesFile") == 1; }, [&] {
                               // Held at the web service now: a posted call still runs.
                               QTimer::singleShot(0, [&] { postedWhileHeld = !hold->Released(); });
                           }},
                          {[&] { return postedWhileHeld; }, [&] { Close(); }}});
    const bool closedWhileHeld = !hold->Released();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(answer, "1准备上传多媒体课件.||10");
    EXPECT_TRUE(answeredWhileHeld);
    EXPECT_TRUE(postedWhileHeld);
    EXPECT_TRUE(closedWhileHeld);
    hold->Release();
    EXPECT_TRUE(krtest::WaitFor([&] { return Saw("courseware dropped:a.MP3"); }, std::chrono::seconds(20)));
    EXPECT_FALSE(Saw("courseware record:51"));
    EXPECT_EQ(web.Count("coursesFile"), 1) << "no conversion step follows";
}

// Courseware end to end: the real converter turns a clip into the upload
// copy, the web service hears each step in order (the upload step before
// the upload, with the clip's length), the copy goes to "/<base>/<uid>/"
// on the general server and is removed here afterwards; the source stays.
TEST_F(StagePageCommands, CoursewareIsConvertedAndUploaded) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    ASSERT_NO_FATAL_FAILURE(StartFtp());
    AnswerCoursesFile(31);
    const std::string clip = dir + "/tone.mp3";
    ASSERT_EQ(KRRunCapture({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                            "sine=frequency=440:duration=2", "-y", clip},
                           nullptr, std::chrono::seconds(60), true)
                  .exitCode,
              0)
        << "the system's ffmpeg must be installed";
    info->SetConverterPath(KR_CONVERTER);
    const auto ended = [&] {
        return Saw("ftp finished:0:31:failed") || (Saw("ftp finished:0:31:ok") && WebHeard("complete:31"));
    };
    Run({{[&] { return Started(); }, [&] {
              stage->ChooseFiles() = [&](bool, const std::string&, const std::string&) {
                  return std::vector<std::string>{clip};
              };
              Cmd("teacherTools", {"addFile"});
          }},
         {ended, [&] { Close(); }}});
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(Saw("ftp finished:0:31:ok"));
    const auto steps = CoursesSteps("id");
    EXPECT_EQ(steps, (std::vector<std::string>{"add:", "encode:31", "up:31", "complete:31"}));
    const auto lengths = CoursesSteps("length");
    ASSERT_EQ(lengths.size(), 4u);
    EXPECT_EQ(lengths[2], "up:2") << "the converter's duration";
    EXPECT_EQ(CoursesSteps("filePath").back(), "complete:/general/1001/31.ts");
    EXPECT_GT(ReadAll(ftpRoot + "/general/1001/31.ts").size(), 1000u);
    EXPECT_FALSE(Exists(dir + "/31.ts")) << "the upload copy is removed";
    EXPECT_TRUE(Exists(clip));
    EXPECT_TRUE(FlushedHas("文件：tone.mp3，开始编码..."));
    EXPECT_TRUE(FlushedHas("文件：tone.mp3，编码完成, 准备上传."));
}

// The converter's progress goes to the toolbox as a percentage of the
// job's total; a failed conversion says so, keeps its source and uploads
// nothing.
TEST_F(StagePageCommands, CoursewareProgressAndFailure) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    ASSERT_NO_FATAL_FAILURE(StartFtp());
    AnswerCoursesFile(41);
    // The scripted converter: "ok" reports 1 and 4 of 5 seconds, "fail" gives up.
    WriteFile(dir + "/good.mp3", "ok\n");
    WriteFile(dir + "/bad.mp3", "fail\n");
    info->SetConverterPath(KR_STANDIN_CONVERTER);
    Run({{[&] { return Started(); }, [&] {
              stage->ChooseFiles() = [&](bool, const std::string&, const std::string&) {
                  return std::vector<std::string>{dir + "/good.mp3", dir + "/bad.mp3"};
              };
              Cmd("teacherTools", {"addFile"});
          }},
         {[&] { return FlushedHas("文件：bad.mp3 编码失败!") && Saw("courseware failed:42") && WebHeard("encode:42"); },
          [&] { Close(); }}});
    EXPECT_FALSE(timedOut);
    std::vector<std::string> rates;
    for (const auto& e : events)
        if (e.rfind("toolbox:dispInfo:", 0) == 0) rates.push_back(e.substr(17));
    ASSERT_FALSE(rates.empty());
    for (const auto& r : rates) EXPECT_EQ(r.rfind("ftp&&&0||encodeRate||41,", 0), 0u) << r;
    EXPECT_EQ(rates.back(), "ftp&&&0||encodeRate||41,80");
    const auto steps = CoursesSteps("id");
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "encode:42"), 1);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "up:42"), 0);
    EXPECT_TRUE(Exists(dir + "/bad.mp3"));
    EXPECT_FALSE(Exists(ftpRoot + "/general/1001/42.ts"));
}

// A converted copy above the server's size limit is removed at once, with
// no line and no upload step; a job without a total reports 20 seconds.
TEST_F(StagePageCommands, ConvertedCoursewareSizeCheckAndZeroTotal) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    ASSERT_NO_FATAL_FAILURE(StartFtp({}, false, R"(,"ftpLimit":"100")"));
    web.SetAction("coursesFile", fakeweb::Reply::Json(R"({"error":0})"));
    const auto job = [&](uint32_t key, size_t bytes) {
        auto* j = new TranscodeJob;
        j->pszSource = dir + "/src" + std::to_string(key) + ".wmv";
        j->pszOutput = dir + "/" + std::to_string(key) + ".ts";
        WriteFile(j->pszOutput, std::string(bytes, 'v'));
        j->byStatus = TRANSCODE_DONE;
        j->unKey = key;
        return reinterpret_cast<LPARAM>(j);
    };
    Run({{[&] { return Started(); }, [&] {
              stage->WindowProc(WM_TRANSCODE_STATUS, TRANSCODE_STATUS_ENDED, job(77, 200));
              EXPECT_FALSE(Exists(dir + "/77.ts"));
              stage->WindowProc(WM_TRANSCODE_STATUS, TRANSCODE_STATUS_ENDED, job(78, 50));
          }},
         {[&] { return Saw("ftp finished:0:78:failed") || (Saw("ftp finished:0:78:ok") && WebHeard("complete:78")); },
          [&] { Close(); }}});
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(Saw("courseware refused:77"));
    EXPECT_TRUE(Saw("ftp finished:0:78:ok"));
    EXPECT_EQ(CoursesSteps("length"), (std::vector<std::string>{"up:20", "complete:"}));
    EXPECT_EQ(CoursesSteps("id"), (std::vector<std::string>{"up:78", "complete:78"}));
    EXPECT_FALSE(FlushedHas("src77"));
    EXPECT_TRUE(FlushedHas("文件：src78.wmv，编码完成, 准备上传."));
    EXPECT_EQ(ReadAll(ftpRoot + "/general/1001/78.ts"), std::string(50, 'v'));
}

}  // namespace

namespace {

// Shared-file upload from the bulletin: types a desktop or a web server
// would run are refused with one box; the others go to the shared-files
// root under "/<uid>/<t><ext>" and reach the bulletin with their keys;
// a second dialog in the same second gets new keys.
TEST_F(StagePageCommands, SharedFileUploadRefusesRunnableTypes) {
    OpenAs(kTeacher);
    StartFtp();
    info->answers = {{"确定要离开本课时", 6}};
    std::vector<std::string> chosen;
    for (const char* name : {"a.EXE", "b.txt", "c.php", "d.phtml"}) {
        chosen.push_back(dir + "/" + name);
        WriteFile(chosen.back(), std::string("bytes of ") + name);
    }
    std::vector<std::string> keys;
    const auto uploads = [&] {
        std::vector<std::string> out;
        for (const auto& c : BulletinCalls("addUpload")) out.push_back(c.args.at(0));
        return out;
    };
    Run({{[&] { return Started() && Panel(CDialogStageEdu::kPanelBulletin)->loaded; }, [&] {
              stage->ChooseFiles() = [&](bool save, const std::string&, const std::string&) {
                  EXPECT_FALSE(save);
                  return chosen;
              };
              Cmd("bs", {"uploadShare"});
          }},
         {[&] { return uploads().size() == 1; }, [&] {
              chosen = {dir + "/b.txt"};
              Cmd("bs", {"uploadShare"});
          }},
         {[&] { return uploads().size() == 2; }, [&] {
              for (const auto& u : uploads()) keys.push_back(u.substr(0, u.find(':')));
          }},
         {[&] { return Saw("ftp finished:2:" + keys[0] + ":ok") && Saw("ftp finished:2:" + keys[1] + ":ok"); },
          [&] { Close(); }}});
    EXPECT_FALSE(timedOut) << ftpd.Output();
    EXPECT_EQ(BoxesWith("不允许共享上传exe、bat、dll、php等类型的文件."), 1u);
    const auto u = uploads();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0], keys[0] + ":b.txt");
    EXPECT_NE(keys[0], keys[1]);
    // Only b.txt reached the server, below the user's folder of the share root.
    const std::string log = ftpd.Output();
    EXPECT_EQ(log.find(".EXE"), std::string::npos);
    EXPECT_EQ(log.find(".php"), std::string::npos);
    EXPECT_EQ(log.find(".phtml"), std::string::npos);
    EXPECT_EQ(log.find("//"), std::string::npos) << log;
    const size_t stor = log.find("STOR /share/1001/");
    ASSERT_NE(stor, std::string::npos) << log;
    EXPECT_EQ(log.substr(log.find('\n', stor) - 4, 4), ".txt");
}

}  // namespace
