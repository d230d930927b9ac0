#pragma once
// One lesson stage in the test process: the fake web service with a lesson
// of course 12 (teacher 1001 "Alice", student 2001 "Bob"), the application,
// the terminal's callback object, a lesson object that answers its boxes
// from a table, and a real terminal against the fake message server. The
// stage's panels are plain widgets whose bridges record every call, so no
// browser engine is needed.
//
//   OpenAs(kTeacher);             // the lesson read for that user
//   auto& s = NewStage();
//   Script({{[&]{ return s.StartupDone(); }, [&]{ Close(); }}});
//   EXPECT_EQ(s.DoModal(), 2);
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DialogStageEdu.h"
#include "KRMainWndMsg.h"
#include "KRStageWire.h"
#include "KRTestGui.h"
#include "RoomTestKit.h"

namespace krtest {

struct PanelCall {
    std::string function;
    std::vector<std::string> args;
};

// A panel's window with a layer handle, as the program's web dialogs have.
class PanelWidget : public krgui::KRWnd<QWidget> {
public:
    explicit PanelWidget(QWidget* parent) : krgui::KRWnd<QWidget>(parent) {}
    LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 0; }
};

// A panel whose bridge records every call; "loaded" stands for a document.
class RecordingPanel : public CStagePanel {
public:
    RecordingPanel(QWidget* parent, bool autoLoad) : m_widget(new PanelWidget(parent)), m_autoLoad(autoLoad) {}
    ~RecordingPanel() override { delete m_widget; }
    QWidget* Widget() override { return m_widget; }
    void Navigate(const std::string& url) override {
        navigations.push_back(url);
        if (m_autoLoad && url != "about:blank") QTimer::singleShot(0, m_widget, [this] { Load(); });
    }
    bool HasDocument() const override { return loaded; }
    bool Call(const std::string& function, const std::vector<std::string>& args, Done done) override {
        if (!loaded) return false;
        calls.push_back({function, args});
        if (done) done(true);
        return true;
    }
    // A function named in `results` answers with its value.
    bool CallForResult(const std::string& function, const std::vector<std::string>& args, Result done) override {
        if (!loaded) return false;
        calls.push_back({function, args});
        auto it = results.find(function);
        if (done) done(true, it == results.end() ? QVariant() : it->second);
        return true;
    }
    bool DispMsgVBArray(std::list<ChatLine*>& lines, Done done) override {
        const bool out = loaded;
        if (out) calls.push_back({"dispMsgVBArray", {ChatRowsJson(lines)}});
        for (ChatLine* l : lines) delete l;
        lines.clear();
        if (!out) return false;
        // A failed script call is known only through its callback.
        const bool ok = failFlushes <= 0;
        if (!ok) --failFlushes;
        if (done) done(ok);
        return true;
    }
    void DropDocument() override { loaded = false; }
    // The document arrives.
    void Load() {
        loaded = true;
        if (onDocumentComplete) onDocumentComplete();
    }
    std::vector<PanelCall> Of(const std::string& function) const {
        std::vector<PanelCall> out;
        for (const auto& c : calls)
            if (c.function == function) out.push_back(c);
        return out;
    }

    std::vector<std::string> navigations;
    std::vector<PanelCall> calls;
    std::map<std::string, QVariant> results;
    bool loaded = false;
    int failFlushes = 0;

private:
    QWidget* m_widget;
    bool m_autoLoad;
};

// Makes recording panels; with `autoLoad` every page loads as soon as it is
// navigated to, and the chat page reports "msgPageLoadOk".
class RecordingPanelFactory : public CStagePanelFactory {
public:
    std::unique_ptr<CStagePanel> NewPanel(QWidget* parent, int controlId) override {
        auto p = std::make_unique<RecordingPanel>(parent, autoLoad);
        panels[controlId] = p.get();
        return p;
    }
    std::unique_ptr<CStagePanel> NewChatWindow(QWidget* parent, const std::string& url) override {
        auto p = std::make_unique<RecordingPanel>(parent, autoLoad);
        chatUrl = url;
        chat = p.get();
        if (autoLoad) {
            const HWND owner = dynamic_cast<krgui::KRWndBase*>(parent)->GetSafeHwnd();
            QTimer::singleShot(0, p->Widget(), [owner, c = p.get()] {
                c->loaded = true;
                PostChatLoaded(owner);
            });
        }
        return p;
    }
    static void PostChatLoaded(HWND owner) {
        char* text = krgui::NewHeapText("msgPageLoadOk");
        if (!krgui::PostMessage(owner, WM_HTML_MSG, 13, reinterpret_cast<LPARAM>(text), krgui::FreeHeapText))
            krgui::FreeHeapText(reinterpret_cast<LPARAM>(text));
    }
    RecordingPanel* Panel(int id) const {
        auto it = panels.find(id);
        return it == panels.end() ? nullptr : it->second;
    }

    bool autoLoad = true;
    std::map<int, RecordingPanel*> panels;
    RecordingPanel* chat = nullptr;
    std::string chatUrl;
};

}  // namespace krtest

// A lesson object whose boxes answer by the first pattern found in their text.
struct StageLesson : CVentrelInfoEducation {
    int ShowMsgBox(const std::string& text, const std::string& caption, unsigned type) override {
        // Other programs of the machine may be on the interfering list: kept
        // apart, and never closed.
        if (text.find("影响您听课效果的程序") != std::string::npos) {
            interfering.push_back(text);
            return 7;
        }
        boxes.push_back({text, caption, type});
        if (onBox) onBox(text);
        for (const auto& a : answers)
            if (text.find(a.first) != std::string::npos) return a.second;
        return 1;
    }
    // A page the web service would list under `key`.
    void AddResourcePage(int key, const std::string& url) {
        ResourceUrlItem r;
        r.key = key;
        r.value = url;
        m_vecResourceUrls.push_back(r);
    }
    std::vector<std::pair<std::string, int>> answers;
    std::vector<ShownBox> boxes;
    std::vector<std::string> interfering;
    std::function<void(const std::string& text)> onBox;
};

class StageTest : public WebTest {
protected:
    static constexpr uint32_t kTeacher = 1001, kStudent = 2001, kRoom = 88;
    static constexpr int kDomain = 41;

    void SetUp() override {
        WebTest::SetUp();
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        // What the stage writes beside the program (recordings) stays in the test's folder.
        setenv("TAVREN_DATA_ROOT", dir.c_str(), 1);
        reader = std::make_unique<CHttpJsonReader>(server.c_str());
        g_pHttpJsonReader = reader.get();
        info = std::make_unique<StageLesson>();
        info->SetHttpJsonReader(reader.get());
        info->SetGuestLoginInfo(&member);
        g_pVentrel = info.get();
        g_pLoginMember = &member;
        term = std::make_unique<CKRWindowTermCmdIFace>(3);
        g_pWindowTermCmdIFace = term.get();
        app = std::make_unique<RoomApp>();
        app->DoInitInstance();
        g_bReturnToRoomChoice = 1;
        ASSERT_TRUE(wire.Start(kDomain, term.get(), knobs, relay));
        term->SetDomainServerIp(wire.DomainServerIp().c_str());
        // The wire scaled the waits down; web answers get time on a loaded machine.
        KRTimingProfile t = KRGetTiming();
        t.webConnectMs = 5000;
        t.webStallMs = 5000;
        t.infoWebTakeMs = 20;
        KRSetTiming(t);
    }
    void TearDown() override {
        stage.reset();
        krtest::ProcessQueued();
        wire.Stop();
        app.reset();
        krtest::ProcessQueued();
        g_pWindowTermCmdIFace = nullptr;
        term.reset();
        g_pLoginMember = nullptr;
        g_pVentrel = nullptr;
        info.reset();
        g_pHttpJsonReader = nullptr;
        reader.reset();
        g_bReturnToRoomChoice = 0;
        unsetenv("TAVREN_DATA_ROOT");
        WebTest::TearDown();
    }

    // The lesson as `uid` reads it: course 12, lesson 120 "一次函数" in
    // room 88, taught by Alice, in lesson state `state`.
    void OpenAs(uint32_t uid, int state = 0) {
        member.sceneGuest.unUid = uid;
        member.sceneGuest.bLogined = 1;
        member.SetNickName(uid == kTeacher ? "Alice" : "Bob");
        web.SetAction("getLessonInfo",
                      fakeweb::Reply::Json(R"({"error":0,"id":"88","coursesId":"12","tid":"1001","state":")" +
                                           std::to_string(state) +
                                           R"(","title":"一次函数","st":"0","et":"0","minute":"45","rst":"0",)"
                                           R"("ret":"0","cp":"3","courses":{"tp":"5","name":"初二数学",)"
                                           R"("orgName":"演示学校","orgId":"12"},)"
                                           R"("teacher":{"id":"1001","username":"Alice","sex":"1"}})"));
        web.SetAction("getServerConfig",
                      fakeweb::Reply::Json(R"({"error":0,"id":")" + std::to_string(kDomain) +
                                           R"(","domainSeverIP":")" + wire.DomainServerIp() + R"("})"));
        web.SetAction("studentList", fakeweb::Reply::Json("1001:Alice|2001:Bob"));
        info->SetCourseId(12);
        ASSERT_EQ(info->ReadVentrelInfoFromWeb(), 1);
        ASSERT_EQ(info->ReadVentrelServerInfoFromWeb(), 1);
        term->SetDomainServerIp(wire.DomainServerIp().c_str());
    }

    CDialogStageEdu& NewStage() {
        stage = std::make_unique<CDialogStageEdu>(nullptr, &factory);
        stage->SetLoginMember(&member);
        stage->SetHttpJsonReader(reader.get());
        stage->SetEventSink([this](const std::string& e) { events.push_back(e); });
        return *stage;
    }

    // Runs each step's action once its condition holds, in order, every
    // 20 ms while the returned timer lives; after `ms` the stage is made to
    // close (forced) and `timedOut` is set.
    struct Step {
        std::function<bool()> when;
        std::function<void()> then;
    };
    std::unique_ptr<QTimer> Script(std::vector<Step> steps, int ms = 20000) {
        auto next = std::make_shared<size_t>(0);
        auto start = std::chrono::steady_clock::now();
        auto t = std::make_unique<QTimer>();
        QObject::connect(t.get(), &QTimer::timeout, [this, steps = std::move(steps), next, start, ms] {
            while (*next < steps.size() && steps[*next].when()) steps[(*next)++].then();
            if (!timedOut && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(ms)) {
                timedOut = true;
                if (stage) {
                    stage->SetForcedOffline(2);
                    PostMainWndMessage(WM_CLOSE, 0, 0);
                }
            }
        });
        t->start(20);
        return t;
    }
    // Asks the stage to close as the title bar's button would.
    void Close() { PostMainWndMessage(WM_CLOSE, 0, 0); }
    // Opens a new stage, runs `body` once it has started, then closes it;
    // the boxes on the way are answered from info->answers.
    void RunStarted(const std::function<void(CDialogStageEdu&)>& body, int ms = 20000) {
        CDialogStageEdu& s = NewStage();
        auto script = Script({{[&] { return s.StartupDone(); }, [&] {
                                   body(s);
                                   Close();
                               }}},
                             ms);
        s.DoModal();
        EXPECT_FALSE(timedOut);
    }
    bool Saw(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
    int IndexOf(const std::string& e) const {
        auto it = std::find(events.begin(), events.end(), e);
        return it == events.end() ? -1 : static_cast<int>(it - events.begin());
    }
    krtest::RecordingPanel* Chat() const { return factory.chat; }
    krtest::RecordingPanel* Panel(int id) const { return factory.Panel(id); }

    std::vector<std::string> knobs;
    // Set before SetUp: the media relay runs and the terminal's media are real.
    bool relay = false;
    StageWire wire;
    MemberRecord member;
    std::unique_ptr<CHttpJsonReader> reader;
    std::unique_ptr<StageLesson> info;
    std::unique_ptr<CKRWindowTermCmdIFace> term;
    std::unique_ptr<RoomApp> app;
    krtest::RecordingPanelFactory factory;
    std::unique_ptr<CDialogStageEdu> stage;
    std::vector<std::string> events;
    bool timedOut = false;
};
