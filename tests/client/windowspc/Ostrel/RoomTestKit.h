/*
 * Builds the room page's surroundings inside the test process and hands them to the program
 * through its global pointers. SetUp creates reader, lesson, terminal and application in that
 * order, and TearDown takes them apart in reverse. A test scripts the web replies with the
 * helpers, lets the application run, then checks the recorded calls and boxes.
 */
#pragma once
// The room choice's surroundings for tests: the fake web service with the
// test room page (resource 1013), the lesson object recording its boxes,
// the logged-in user, the terminal's callback object, and an application
// that records what the room page reports with CB_Common("room", ...).

#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DialogSimplWeb2.h"
#include "HttpJsonReader.h"
#include "InfoBaseKit.h"
#include "KRMainWndMsg.h"
#include "KRTestGui.h"
#include "KRWindowTermCmdIFace.h"
#include "OstrelApp.h"
#include "RoomMember.h"
#include "VentrelInfoEducation.h"
#include "WebBrowser2.h"
#include "WebTestKit.h"

struct RoomApp : COstrelApp {
    void JsCommonCall(const std::string& command, const std::vector<std::string>& params,
                      std::string& result) override {
        // Room calls are recorded and go no further; other commands reach the real handler. The
        // parameters "progress", "close30" become "progress:close30", and a lone "close" becomes
        // "close:". Anything after the second parameter is dropped, and an empty list makes at(0)
        // throw.
        if (command == "room") {
            calls.push_back(params.at(0) + ":" + (params.size() > 1 ? params[1] : ""));
            return;
        }
        COstrelApp::JsCommonCall(command, params, result);
    }
    bool Saw(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
    // Position of the first `call` at or after `from`; -1 when none.
    int Find(const std::string& call, size_t from = 0) const {
        // To check an order of calls, pass the last position plus one as `from`; a start past the
        // end simply gives -1.
        for (size_t i = from; i < calls.size(); ++i)
            if (calls[i] == call) return static_cast<int>(i);
        return -1;
    }
    void SetLoginDlg(CLoginDlgIFace* d) { m_pDlgLogin = d; }
    void ForgetChoice() { m_unSelectedCoursesId = 0; }
    using COstrelApp::OpenRoomDlg;

    std::vector<std::string> calls;  // "name:argument"
};

struct RoomLesson : CVentrelInfoEducation {
    // Answers 1 at once without showing anything, so no test waits on a box.
    int ShowMsgBox(const std::string& text, const std::string& caption, unsigned type) override {
        boxes.push_back({text, caption, type});
        return 1;
    }
    std::vector<ShownBox> boxes;
};

class RoomTest : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // asked for here.
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        // KR_SOURCE_DIR must be set, since a std::string cannot be built from a null pointer.
        web.ServeFiles("/pages", std::string(getenv("KR_SOURCE_DIR")) + "/tests/peers/fake_web/pages");
        KRSetAllowedOrigins({"http://" + server});
        reader = std::make_unique<CHttpJsonReader>(server.c_str());
        // The globals only borrow; the fixture's unique_ptrs own the objects.
        g_pHttpJsonReader = reader.get();
        member.sceneGuest.unUid = 1001;
        member.sceneGuest.bLogined = 1;
        info = std::make_unique<RoomLesson>();
        info->SetHttpJsonReader(reader.get());
        info->SetGuestLoginInfo(&member);
        g_pVentrel = info.get();
        g_pLoginMember = &member;
        term = std::make_unique<CKRWindowTermCmdIFace>(3);
        g_pWindowTermCmdIFace = term.get();
        app = std::make_unique<RoomApp>();
        app->DoInitInstance();
    }
    void TearDown() override {
        // The application goes first, and what is still queued runs while the reader, lesson and
        // terminal exist. After that each global is cleared before its object is freed.
        app.reset();
        krtest::ProcessQueued();
        g_pWindowTermCmdIFace = nullptr;
        term.reset();
        g_pLoginMember = nullptr;
        g_pVentrel = nullptr;
        info.reset();
        g_pHttpJsonReader = nullptr;
        reader.reset();
        KRSetAllowedOrigins({});
        WebTest::TearDown();
    }
    // Resource 1013 is the test room page with `query`.
    void RoomPage(const std::string& query = "") {
        web.SetPath("/res.json", fakeweb::Reply::Json(R"([{"mediaType":"1013","name":"room","val":")" +
                                                      Url("/pages/room.html" + query) + R"(","ver":"1"}])"));
        // The lesson's earlier addresses are dropped before the new list is read, so a test can
        // call this again with another query.
        info->ClearResourceUrls();
        ASSERT_TRUE(info->ReadResourceUrlConfig("/res.json"));
    }
    void Popedom(int value) {
        web.SetAction("checkPopedom", fakeweb::Reply::Json(R"({"error":0,"popedom":)" + std::to_string(value) + "}"));
    }
    // `fields` is pasted straight after "error":0, so it must begin with a comma; an empty string
    // leaves a reply with no further fields.
    void ServerConfig(const std::string& fields) {
        web.SetAction("getServerConfig", fakeweb::Reply::Json(R"({"error":0)" + fields + "}"));
    }
    void VideoPopedom(int value) {
        web.SetAction("checkLessonVideoPopedom",
                      fakeweb::Reply::Json(R"({"error":0,"lId":"7","path":"v/7.edu","title":"t","popedom":)" +
                                           std::to_string(value) + "}"));
    }
    // A live course the room may be entered for.
    void OpenCourse() {
        Popedom(1);
        ServerConfig(R"(,"domainSeverIP":"10.0.0.1","domainSeverIP2":"10.0.0.2")");
    }
    std::string DomainServers() const {
        char first[256] = {}, second[256] = {};
        term->GetDomianSerIp(first);
        term->GetDomianSerIpSecond(second);
        return std::string(first) + "|" + second;
    }
    // Runs `step` every 20 ms of the event loop while the returned timer lives.
    static std::unique_ptr<QTimer> Every(std::function<void()> step) {
        // The first step comes after 20 ms, not at once. Destroying the timer ends the steps, so
        // whatever `step` captures by reference must outlive it.
        auto t = std::make_unique<QTimer>();
        QObject::connect(t.get(), &QTimer::timeout, std::move(step));
        t->start(20);
        return t;
    }

    // The lesson and g_pLoginMember are given this record's address, so it is a plain member that
    // outlives them both.
    MemberRecord member;
    std::unique_ptr<CHttpJsonReader> reader;
    std::unique_ptr<RoomLesson> info;
    std::unique_ptr<CKRWindowTermCmdIFace> term;
    std::unique_ptr<RoomApp> app;
};
