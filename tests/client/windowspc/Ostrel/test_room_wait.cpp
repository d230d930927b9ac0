// The room entry while the web service does not answer, on a real X server:
// the room window keeps repainting during the wait, and closing it ends the
// wait and the room choice at once, with no box afterwards.
#include <stdlib.h>

#include <QApplication>
#include <QEvent>
#include <chrono>

#include "KRTestWeb.h"
#include "RoomTestKit.h"
#include "WebWait.h"

// The page's view draws through Qt Quick's software renderer: the private X
// server has no GL.
static const bool kSoftwareQuick = setenv("QT_QUICK_BACKEND", "software", 0) == 0;
static const bool kX11 = krtest::RequestXServer();
static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the paint events of a window and its children.
struct PaintCounter : QObject {
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && window && o->isWidgetType()) {
            auto* w = static_cast<QWidget*>(o);
            if (w == window || window->isAncestorOf(w)) ++paints;
        }
        return false;
    }
    QWidget* window = nullptr;
    int paints = 0;
};

using RoomWaitTest = RoomTest;

TEST_F(RoomWaitTest, RoomWindowRepaintsDuringAHangingEntryCheckAndClosesAtOnce) {
    RoomPage();
    fakeweb::Reply hang = fakeweb::Reply::Json(R"({"error":0,"popedom":1})");
    hang.delayMs = 60000;
    web.SetAction("checkPopedom", hang);
    PaintCounter counter;
    Clock::time_point closeAt{}, choiceAt{};
    int step = 0;
    auto driver = Every([&] {
        CDialogSimplWeb2* dlg = app->GetRoomDlg();
        if (step == 0 && dlg && dlg->isVisible() && app->Saw("getPara:1001,,")) {
            step = 1;
            choiceAt = Clock::now();
            counter.window = dlg;
            qApp->installEventFilter(&counter);
            app->OnHtmlMsg("type:live;coursesId:12;");
        } else if (step == 1 && web.Count("checkPopedom") == 1 && CWebWait::Running() == 1) {
            step = 2;
            counter.paints = 0;
            dlg->update();
            for (QWidget* w : dlg->findChildren<QWidget*>()) w->update();
        } else if (step == 2 && counter.paints > 0) {
            step = 3;
            closeAt = Clock::now();
            dlg->close();
        } else if (step == 1 && Clock::now() - choiceAt > 15s) {
            // No wait to be seen: end the choice all the same.
            step = -1;
            dlg->close();
        }
    });
    const auto start = Clock::now();
    EXPECT_FALSE(app->ChooseRoom());
    const auto end = Clock::now();
    ASSERT_EQ(step, 3);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(end - closeAt).count(), 1000);
    EXPECT_LT(end - start, 20s);
    EXPECT_EQ(app->GetRoomDlg(), nullptr);
    EXPECT_EQ(CWebWait::Running(), 0);
    // The user ended it: no "network" box, nothing more asked.
    EXPECT_TRUE(info->boxes.empty()) << info->boxes.size();
    EXPECT_EQ(web.Count("getServerConfig"), 0);
    EXPECT_EQ(web.Count("checkPopedom"), 1);
}

}  // namespace
