// The bulletin editor the stage opens from its timer: a frameless web
// dialog of 610 × 425 titled "公告编辑" on resource page 1009, told the web
// service's address, the course and the user's digest once the page has
// loaded, kept hidden for the page to show itself, and replaced by a
// second one. The digest never reaches the log.
#include <fstream>
#include <iterator>

#include <QWebEnginePage>
#include <QWebEngineScript>

#include "DialogSimplWeb2.h"
#include "KRStageFixture.h"
#include "KRTestWeb.h"
#include "KRWndMessages.h"
#include "WebBrowser2.h"

static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

class StageBulletinEditor : public StageTest {};

TEST_F(StageBulletinEditor, OpensTheEditorPageWithItsParameters) {
    ASSERT_TRUE(kWebReady);
    OpenAs(kTeacher);
    member.pszPswDigest = "d1g3stf00d";
    const std::string page = dir + "/editor.html";
    std::ofstream(page) << "<html><body><script>function setParam(p){ window.gotParam = p; }"
                           "function doClose(){ return ''; }</script></body></html>";
    info->AddResourcePage(1009, "file://" + page);
    info->answers.push_back({"确定要离开本课时", 6});
    CDialogStageEdu& s = NewStage();
    QPointer<CDialogSimplWeb2> first;
    std::string param;
    auto script = Script(
        {{[&] { return s.StartupDone(); }, [&] {
              s.OnTimer(ID_TIMER_EDIT_BULLETIN);
              first = s.BulletinEditor();
              ASSERT_NE(first, nullptr);
              EXPECT_TRUE(s.m_bBulletinEditorOpen);
              EXPECT_EQ(first->windowTitle().toStdString(), "公告编辑");
          }},
         {[&] { return first && first->IsLoaded(); }, [&] {
              EXPECT_EQ(first->width(), 610);
              EXPECT_EQ(first->height(), 425);
              // The page shows itself.
              EXPECT_FALSE(first->isVisible());
          }},
         // Asked again on every step until the page has its parameter.
         {[&] {
              if (!first) return false;
              if (param.empty())
                  first->Browser()->page()->runJavaScript(
                      "window.gotParam || ''", QWebEngineScript::MainWorld, [&](const QVariant& v) {
                          // A page going away answers its pending calls with nothing.
                          if (!v.toString().isEmpty()) param = v.toString().toStdString();
                      });
              return !param.empty();
          },
          [&] {
              s.OnTimer(ID_TIMER_EDIT_BULLETIN);
              EXPECT_EQ(first, nullptr) << "an earlier editor is replaced";
              EXPECT_NE(s.BulletinEditor(), nullptr);
              Close();
          }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(param, std::string("http://") + info->GetWebServer() + info->GetWebApiPath() + ";12;d1g3stf00d");
    std::ifstream log(logPath);
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(text.find("d1g3stf00d"), std::string::npos);
}

// The editor ends through the stage, closed by its page ("closeBulletin")
// or by its own close (the page's close script answering): its close notice
// deletes it once and the stage forgets it, and a later notice with its
// handle finds nothing.
TEST_F(StageBulletinEditor, ClosedEditorEndsOnceThroughTheStage) {
    ASSERT_TRUE(kWebReady);
    OpenAs(kTeacher);
    const std::string page = dir + "/editor.html";
    std::ofstream(page) << "<html><body><script>function setParam(p){}"
                           "function doClose(){ return ''; }</script></body></html>";
    info->AddResourcePage(1009, "file://" + page);
    info->answers.push_back({"确定要离开本课时", 6});
    CDialogStageEdu& s = NewStage();
    QPointer<CDialogSimplWeb2> editor;
    HWND handle = 0;
    int destroyed = 0;
    const auto open = [&] {
        s.OnTimer(ID_TIMER_EDIT_BULLETIN);
        editor = s.BulletinEditor();
        ASSERT_NE(editor, nullptr);
        handle = editor->GetSafeHwnd();
        QObject::connect(editor, &QObject::destroyed, [&] { ++destroyed; });
    };
    const auto forgotten = [&] {
        EXPECT_EQ(s.BulletinEditor(), nullptr);
        EXPECT_FALSE(s.m_bBulletinEditorOpen);
        EXPECT_FALSE(s.m_closeBulletinEditor);
        s.WindowProc(WM_WEB_DLG_CLOSED, 3, static_cast<LPARAM>(handle));
    };
    auto script = Script({{[&] { return s.StartupDone(); }, open},
                          {[&] { return editor && editor->IsLoaded(); }, [&] { s.m_closeBulletinEditor(); }},
                          {[&] { return !editor; },
                           [&] {
                               forgotten();
                               open();
                           }},
                          {[&] { return editor && editor->IsLoaded(); }, [&] { editor->close(); }},
                          {[&] { return !editor; },
                           [&] {
                               forgotten();
                               Close();
                           }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(destroyed, 2);
}

}  // namespace
