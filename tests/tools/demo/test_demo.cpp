// The demo room of scripts/run.sh: the demo school's answers to the
// program's web actions, and tools/demo/demo.sh starting its services,
// handing the program its INI and stopping every service when the program
// ends or the script is stopped.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Demo.h"
#include "FakeWeb.h"
#include "KRTestChild.h"
#include "KRTestNet.h"
#include "KRTestTempIni.h"
#include "Rig.h"

namespace {

using namespace std::chrono_literals;

// KR_SOURCE_DIR must be set, since a std::string cannot be built from a null pointer.
std::string Source() { return std::getenv("KR_SOURCE_DIR"); }
std::string DemoDir() { return Source() + "/tools/demo"; }

// Serves the demo school on a loopback port and asks it over HTTP. GoogleTest makes a new fixture
// for each test, so a lesson state or student list changed in one test does not show in another.
class DemoSchoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(fakeweb::LoadDemoSchool(DemoDir(), &school, &error)) << error;
        port = web.AddListener();
        ASSERT_GT(port, 0);
        // The port is known only after AddListener, and the service needs the full address for the
        // links it hands out, so this order is fixed.
        base = "http://127.0.0.1:" + std::to_string(port);
        fakeweb::ServeDemoSchool(web, DemoDir(), school, base);
    }
    // Returns the body of a 200 answer, otherwise a text such as "status 404", or "status -1" when
    // no answer came. A failed request thus shows up as a text that lacks the expected piece.
    std::string Get(const std::string& target) {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get(target);
        return r && r->status == 200 ? r->body : "status " + std::to_string(r ? r->status : -1);
    }
    // `query` starts with the action's name and goes on with its parameters, already
    // percent-encoded where needed.
    std::string Action(const std::string& query) { return Get("/pc/index.php?a=" + query); }

    fakeweb::FakeWeb web;
    fakeweb::DemoSchool school;
    int port = 0;
    std::string base;
};

TEST_F(DemoSchoolTest, LogInChecksEachAccountsPassword) {
    // The digest is pinned to a literal first, because the cases below build their passwords with
    // the same function.
    const std::string good = fakeweb::DemoDigest("123456");
    EXPECT_EQ(good, "e10adc3949ba59abbe56e057f20f883e");
    const struct {
        // Begins with the account name, as it is put right after "email="; the case starting with
        // "&" therefore sends an empty name.
        std::string query;
        // A piece that the answer must hold, not the whole answer. An unknown account and a wrong
        // password both give error 3, while an empty password gives 2 and an empty name 1.
        std::string expect;
    } cases[] = {
        {"teacher&password=" + good, R"("error":0)"},
        {"teacher&password=" + good, R"("id":"1001")"},
        {"student2&password=" + good, R"("nickname":"张华")"},
        {"teacher&password=" + fakeweb::DemoDigest("12345"), R"("error":3)"},
        {"nobody&password=" + good, R"("error":3)"},
        {"teacher&password=", R"("error":2)"},
        {"&password=" + good, R"("error":1)"},
    };
    for (const auto& c : cases)
        EXPECT_NE(Action("checkLogin&email=" + c.query).find(c.expect), std::string::npos) << c.query;
}

TEST_F(DemoSchoolTest, LessonsAndRightsFollowTheSchool) {
    const struct {
        // A lesson is asked for by `cid` or by `lid`; the unknown cid 99 must give an error and
        // not an empty lesson.
        std::string query;
        std::string expect;
    } cases[] = {
        {"getLessonInfo&cid=12&uid=2001", R"("tid":"1001")"},
        {"getLessonInfo&cid=12&uid=2001", R"("title":"一次函数的图像")"},
        {"getLessonInfo&cid=12&uid=2001", R"("nickname":"王老师")"},
        {"getLessonInfo&lid=7&uid=2001", R"("path":"v/7.edu")"},
        {"getLessonInfo&cid=99&uid=2001", R"("error":1)"},
        // The physics lesson is the teacher's and student1's, not student2's.
        {"checkPopedom&cid=13&lid=0&uid=1001", R"("popedom":1)"},
        {"checkPopedom&cid=13&lid=0&uid=2001", R"("popedom":1)"},
        {"checkPopedom&cid=13&lid=0&uid=2002", R"("popedom":0)"},
        {"checkPopedom&cid=5&lid=7&uid=2002", R"("popedom":1)"},
        {"checkLessonVideoPopedom&lid=7&uid=2002", R"("popedom":1)"},
        {"getServerConfig&coursesId=12", R"("domainSeverIP":"127.0.0.1")"},
    };
    for (const auto& c : cases) EXPECT_NE(Action(c.query).find(c.expect), std::string::npos) << c.query;
}

TEST_F(DemoSchoolTest, RoomPageListsEveryLessonOnTheServicesOwnAddress) {
    // The port is chosen at run time, so finding `base` in the answer shows that the address was
    // filled in by this service.
    EXPECT_NE(Action("resource_config&appCode=3").find(base + "/demo/room.html"), std::string::npos);
    const std::string page = Get("/demo/room.html");
    EXPECT_NE(page.find("app:type:live;coursesId:12;"), std::string::npos);
    EXPECT_NE(page.find("app:type:live;coursesId:13;"), std::string::npos);
    EXPECT_NE(page.find("app:type:video;coursesId:5;lessonId:7;"), std::string::npos);
    // A double brace left in the page would be a placeholder that nobody filled in.
    EXPECT_EQ(page.find("{{"), std::string::npos);
    // The teacher's end of a lesson asks on the service's own page.
    EXPECT_NE(Action("resource_config&appCode=3").find(base + "/demo/endlesson.html"), std::string::npos);
    EXPECT_NE(Get("/demo/endlesson.html").find("app:MsgBox"), std::string::npos);
}

// demo.sh with a stand-in program that reads the INI it is given, asks the
// web service for the resource configuration and notes the script's
// children (the services) before it ends.
class DemoScriptTest : public KRTempDirTest {
protected:
    DemoScriptTest() : KRTempDirTest("kr_demo_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so this one has to
        // stop by itself.
        if (HasFatalFailure()) return;
        standin = dir + "/standin.sh";
        std::ofstream(standin) << "#!/bin/sh\n"
                               << "cat /proc/$PPID/task/*/children > '" << dir << "/services'\n"
                               << "for p in $(cat '" << dir << "/services'); do tr '\\0' ' ' < /proc/$p/cmdline; "
                               << "echo; done > '" << dir << "/cmdlines'\n"
                               << "cp \"$TAVREN_INI\" '" << dir << "/seen.ini'\n"
                               << "web=$(sed -n 's/^WebServerIP=//p' \"$TAVREN_INI\" | tr -d '\\r')\n"
                               << "curl -s \"http://$web/pc/index.php?a=resource_config\" > '" << dir
                               << "/res.json'\n"
                               << "touch '" << dir << "/ready'\n"
                               << "[ -n \"$DEMO_HOLD\" ] && exec sleep 60\n"
                               << "exit 7\n";
        chmod(standin.c_str(), 0755);
        // These entries are the environment passed to Start, so PATH is listed for the tools that
        // the scripts call. OwnIp(1) is used again by the test that checks the INI.
        env = {"DEMO_PROGRAM=" + standin, "DEMO_STATE=" + dir + "/state", "DEMO_ADDR=" + krtest::OwnIp(1),
               "PATH=" + std::string(std::getenv("PATH"))};
    }
    // `e` holds pointers into the strings of `env` and ends with a null, so `env` must not change
    // before p.Start returns. DEMO_HOLD stays in `env` for later calls; a second start with `hold`
    // adds the same entry again.
    bool Start(KRChildProcess& p, bool hold) {
        if (hold) env.push_back("DEMO_HOLD=1");
        std::vector<char*> e;
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        return p.Start({"/bin/bash", DemoDir() + "/demo.sh", std::getenv("KR_BIN_DIR") + std::string("/..")},
                       e.data(), dir + "/out.txt", dir + "/err.txt");
    }
    std::vector<pid_t> Services() {
        std::ifstream f(dir + "/services");
        std::vector<pid_t> out;
        for (pid_t p; f >> p;) out.push_back(p);
        return out;
    }
    // A process counts as gone when it has no stat file or is a zombie, ended but not yet
    // collected by its parent. The name in parentheses may hold spaces or ")" itself, so the last
    // ")" is looked up and the state stands two places on: in "42 (a b) Z 1" they are at 7 and 9.
    static bool Gone(pid_t p) {
        std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    }
    void ExpectServicesGone() {
        const std::vector<pid_t> s = Services();
        // ftp, web, domain, message server, speed test, relay and the program.
        EXPECT_GE(s.size(), 7u);
        for (pid_t p : s) EXPECT_TRUE(Gone(p)) << "pid " << p << " outlived the demo";
    }
    // Looks before it checks the time, so a file that is already there is found even with a limit
    // of zero.
    static bool WaitFile(const std::string& path, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        struct stat st;
        while (stat(path.c_str(), &st) != 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // A file that cannot be opened reads as an empty string, so this can also be used in failure
    // messages.
    std::string Read(const std::string& name) {
        std::ifstream f(dir + "/" + name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string standin;
    std::vector<std::string> env;
};

TEST_F(DemoScriptTest, ProgramGetsTheDemoServicesWhichEndWithIt) {
    KRChildProcess p;
    ASSERT_TRUE(Start(p, false));
    EXPECT_EQ(p.Wait(60s), 7) << Read("err.txt");
    EXPECT_NE(Read("seen.ini").find("DomainServerIP1=" + krtest::OwnIp(1)), std::string::npos);
    EXPECT_NE(Read("seen.ini").find("AutoUpdate=0"), std::string::npos);
    EXPECT_NE(Read("res.json").find("/demo/room.html"), std::string::npos) << Read("res.json");
    EXPECT_NE(Read("out.txt").find("student1"), std::string::npos);
    // The message server hands out the port the relay listens on.
    const std::string relayLog = Read("state/logs/relay.log");
    // Adding 5 skips "port=", and atoi stops at the first character that is no digit: "port=4000
    // x" gives 4000. The message server's command line must then hold "--media-ports 4000 1".
    const size_t at = relayLog.find("port=");
    ASSERT_NE(at, std::string::npos) << relayLog;
    const std::string port = std::to_string(std::atoi(relayLog.c_str() + at + 5));
    EXPECT_NE(Read("cmdlines").find("--media-ports " + port + " 1"), std::string::npos) << Read("cmdlines");
    ExpectServicesGone();
}

TEST_F(DemoScriptTest, StoppingTheScriptEndsTheProgramAndTheServices) {
    for (int sig : {SIGINT, SIGTERM}) {
        unlink((dir + "/ready").c_str());
        KRChildProcess p;
        ASSERT_TRUE(Start(p, true));
        // The signal may only be sent once the services are running and listed, else there would
        // be nothing to check afterwards.
        ASSERT_TRUE(WaitFile(dir + "/ready", 60s)) << Read("err.txt");
        p.Kill(sig);
        // A shell reports an end by signal as 128 plus its number: 130 for SIGINT (2) and 143 for
        // SIGTERM (15).
        EXPECT_EQ(p.Wait(20s), sig == SIGINT ? 130 : 143) << sig;
        ExpectServicesGone();
    }
}

TEST_F(DemoSchoolTest, LessonStateAndStudentListsChangeWhileTheServiceRuns) {
    // A live lesson begins in its trial lecture; a test moves it.
    EXPECT_NE(Action("getLessonInfo&cid=12").find(R"("state":1)"), std::string::npos);
    EXPECT_NE(Action("demoLessonState&cid=12&state=2").find(R"("error":0)"), std::string::npos);
    EXPECT_NE(Action("getLessonInfo&cid=12").find(R"("state":2)"), std::string::npos);
    EXPECT_NE(Action("getLessonInfo&cid=13").find(R"("state":1)"), std::string::npos) << "other lessons keep theirs";
    EXPECT_NE(Action("demoLessonState&cid=12&state=0").find(R"("error":0)"), std::string::npos);
    // State 0 must also drop the "rst" field, so the whole answer is kept and searched twice.
    const std::string notBegun = Action("getLessonInfo&cid=12");
    EXPECT_NE(notBegun.find(R"("state":0)"), std::string::npos);
    EXPECT_EQ(notBegun.find(R"("rst")"), std::string::npos) << "no trial began";
    EXPECT_NE(Action("demoLessonState&cid=99&state=2").find(R"("error":1)"), std::string::npos);

    // One list a lesson, in arrival order; a second add moves nobody twice.
    const struct {
        // The steps share the service's lists and build on each other, so their order matters.
        // Only the part of `name` before the first comma comes back: "b,1,3" is listed as
        // "2002:b".
        std::string query;
        // The whole list after the step, compared exactly. Adding 2001 again to "2001:李明|2002:b"
        // takes the old entry out and appends it, giving "2002:b|2001:李明". Removing the unknown 9
        // changes nothing, and clearing lesson 130 leaves 120 as it was.
        std::string list;
    } steps[] = {
        {"lid=120&typ=z", ""},
        {"lid=120&typ=z&fun=add&uid=2001&name=%e6%9d%8e%e6%98%8e,1,3", "2001:李明"},
        {"lid=120&typ=z&fun=add&uid=2002&name=b,1,3", "2001:李明|2002:b"},
        {"lid=130&typ=z&fun=add&uid=2002&name=b,1,3", "2002:b"},
        {"lid=120&typ=z&fun=add&uid=2001&name=%e6%9d%8e%e6%98%8e,1,3", "2002:b|2001:李明"},
        {"lid=120&typ=z&fun=del&uid=2002", "2001:李明"},
        {"lid=120&typ=z&fun=del&uid=9", "2001:李明"},
        {"lid=120&typ=z", "2001:李明"},
        {"lid=130&typ=z&fun=clear&psw=x", ""},
        {"lid=120&typ=z", "2001:李明"},
    };
    for (const auto& st : steps) EXPECT_EQ(Action("studentList&" + st.query), st.list) << st.query;
}

// The teacher's start and end of a lesson, and its video's upload, as the
// program's lesson manager sends them.
TEST_F(DemoSchoolTest, TeacherStartsEndsAndUploadsTheLessonVideo) {
    // The refused call comes first, so the start that follows also shows that a wrong teacher's
    // try does no harm.
    EXPECT_NE(Action("lessonState&state=2&lid=120&tid=2001&cid=12").find(R"("error":2)"), std::string::npos)
        << "only the lesson's teacher";
    const std::string started = Action("lessonState&state=2&lid=120&tid=1001&cid=12");
    EXPECT_NE(started.find(R"("updateRecc":1)"), std::string::npos) << started;
    EXPECT_NE(started.find(R"("state":2)"), std::string::npos);
    EXPECT_NE(started.find(R"("rst")"), std::string::npos);
    // Asks through another action to see that the new state was stored and not merely echoed.
    EXPECT_NE(Action("getLessonInfo&cid=12").find(R"("state":2)"), std::string::npos);
    const std::string ended = Action("lessonState&state=3&lid=120&tid=1001&cid=12");
    EXPECT_NE(ended.find(R"("ret")"), std::string::npos) << ended;
    // No video yet: the state alone, which the program takes as "upload one".
    EXPECT_EQ(Action("getLessonEduPath&lid=120"), R"({"error":0,"state":"3"})");
    const struct {
        // Sent in order to the lesson ended above. VupEnd without a path must give error 3 and
        // store nothing; the last step names the path that the check after the loop expects. Its
        // empty parameter ("&&") must not keep the path from being read.
        std::string query;
        std::string error;
    } steps[] = {
        {"act=VupStart&id=120&tid=1001&cid=12&key=1&size=9&time=1", R"("error":0)"},
        {"act=VupStart&id=120&tid=2001&cid=12", R"("error":2)"},
        {"act=VupStart&id=999&tid=1001&cid=12", R"("error":1)"},
        {"act=VupEnd&id=120&tid=1001&cid=12", R"("error":3)"},
        {"act=Vup&id=120&tid=1001&cid=12", R"("error":4)"},
        {"act=VupEnd&id=120&tid=1001&cid=12&&psw=x&path=/1001/a.edu", R"("error":0)"},
    };
    for (const auto& st : steps)
        EXPECT_NE(Action("lessonManager&" + st.query).find(st.error), std::string::npos) << st.query;
    // The path joins the answer while the state stays 3, so an upload does not alter the lesson's
    // state.
    EXPECT_EQ(Action("getLessonEduPath&lid=120"), R"({"error":0,"path":"/1001/a.edu","state":"3"})");
    EXPECT_EQ(Action("getLessonEduPath&lid=130"), R"({"error":0,"state":"1"})") << "another lesson's own";
    // Its recording plays for its teacher and its students only.
    for (auto [uid, popedom] : {std::pair{"1001", 1}, std::pair{"2001", 1}, std::pair{"2999", 0}})
        EXPECT_EQ(Action(std::string("checkVideoPopedom&vKey=1&cid=12&lid=120&uid=") + uid),
                  R"({"error":0,"popedom":)" + std::to_string(popedom) + "}")
            << uid;
}

TEST(RigActions, CallLogQueuesAndBoxAnswersServeAnyOrigin) {
    fakeweb::FakeWeb web;
    std::vector<std::string> printed;
    // Guards `printed`, as the callback may run on a thread of the web service.
    std::mutex lock;
    fakeweb::ServeRig(web, [&](const std::string& c) {
        std::lock_guard<std::mutex> lk(lock);
        printed.push_back(c);
    });
    const int port = web.AddListener();
    ASSERT_GT(port, 0);
    httplib::Client c("127.0.0.1", port);
    // Browsers send the origin "null" for pages without a real one, such as local files. Each
    // answer, not just the first, must allow it. The lambda returns a value, so it uses EXPECT, as
    // ASSERT works only in functions returning void.
    auto get = [&](const std::string& q) {
        auto r = c.Get("/pc/index.php?a=" + q, {{"Origin", "null"}});
        EXPECT_TRUE(r && r->status == 200) << q;
        if (!r) return std::string();
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*") << q;
        return r->body;
    };
    get("rigCall&who=2001&page=chat&fn=setTeacher&args=%5B%221001%22%2C%22A%5C%22%22%5D");
    get("rigCall&who=1001&page=room&fn=progress&args=%5B%22close30%22%5D");
    get("rigCall&who=2001&page=members&fn=dispStudentList");
    // One line for each call, in order: user, page, function and its arguments as JSON. The
    // escaped quote must come through intact, and a call without `args` is shown with an empty
    // list.
    EXPECT_EQ(printed, (std::vector<std::string>{"2001 chat setTeacher [\"1001\",\"A\\\"\"]",
                                                  "1001 room progress [\"close30\"]",
                                                  "2001 members dispStudentList []"}));
    // `who` and `page` narrow the log; without them, as in the next check, calls of other users
    // are found too.
    EXPECT_EQ(get("rigCalls&who=2001&page=chat"),
              R"([{"who":"2001","page":"chat","fn":"setTeacher","args":["1001","A\""]}])");
    EXPECT_NE(get("rigCalls").find("close30"), std::string::npos);

    // Each page of each user has its own queue, first in first out.
    get("rigPush&who=2001&page=room&cmd=app%3Atype%3Alive%3BcoursesId%3A12%3B");
    get("rigPush&who=2001&page=room&cmd=second");
    // An empty queue answers with an empty command and no error, so a page can keep asking. These
    // two ask with another user and another page, and must not take what was pushed for 2001's
    // room.
    EXPECT_EQ(get("rigNext&who=1001&page=room"), R"({"cmd":""})");
    EXPECT_EQ(get("rigNext&who=2001&page=chat"), R"({"cmd":""})");
    // Reading a command removes it: the second one follows, then the queue is empty.
    EXPECT_EQ(get("rigNext&who=2001&page=room"), R"({"cmd":"app:type:live;coursesId:12;"})");
    EXPECT_EQ(get("rigNext&who=2001&page=room"), R"({"cmd":"second"})");
    EXPECT_EQ(get("rigNext&who=2001&page=room"), R"({"cmd":""})");

    // A box is answered by the newest pattern its text holds, else not at all.
    EXPECT_EQ(get("rigBox&text=x"), R"({"button":0})");
    get("rigBoxAnswer&pattern=%e7%a6%bb%e5%bc%80&button=6");
    // The pattern stands in the middle of this longer question, so a partial match is enough. Both
    // are sent as percent-encoded UTF-8 and compared after decoding.
    EXPECT_EQ(get("rigBox&text=%e7%a1%ae%e5%ae%9a%e8%a6%81%e7%a6%bb%e5%bc%80%e6%9c%ac%e8%af%be%e6%97%b6%ef%bc%9f"),
              R"({"button":6})");
    get("rigBoxAnswer&pattern=%e7%a6%bb%e5%bc%80&button=7");
    // The same pattern now has two answers, 6 and 7, and the later one wins. Button 0 means that
    // no pattern matched.
    EXPECT_EQ(get("rigBox&text=%e7%a6%bb%e5%bc%80"), R"({"button":7})");
    EXPECT_EQ(get("rigBox&text=other"), R"({"button":0})");
}

}  // namespace
