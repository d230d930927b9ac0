// The screen cut into the chat on a private X server: a confirmed cut of
// another program's window is saved as a PNG in "temp" below the data root
// and goes to the chat page as "../../temp/<name>"; a cancelled one saves
// nothing.
#include "X11TestKit.h"
// (xcb before Qt)
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTimer>

#include "KRStageFixture.h"
#include "NoteScreenShot.h"

namespace {

const bool kX11 = krtest::RequestXServer("1280x1024x24");
constexpr uint32_t kEsc = 0xff1b;

class StageScreenCut : public StageTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kX11);
        dataRoot = std::string();
        StageTest::SetUp();
        if (HasFatalFailure()) return;
        dataRoot = dir + "/data";
        setenv("TAVREN_DATA_ROOT", dataRoot.c_str(), 1);
    }
    void TearDown() override {
        StageTest::TearDown();
        unsetenv("TAVREN_DATA_ROOT");
    }
    static CNoteScreenShot* RunningDialog() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = dynamic_cast<CNoteScreenShot*>(w); d && d->IsRunning() && d->isVisible()) return d;
        return nullptr;
    }
    QStringList TempPngs() const {
        return QDir(QString::fromStdString(dataRoot + "/temp")).entryList({"*.png"}, QDir::Files);
    }
    std::string dataRoot;
};

TEST_F(StageScreenCut, ConfirmedCutGoesToTheChatAndACancelledOneNowhere) {
    OpenAs(kTeacher);
    info->answers.push_back({"确定要离开本课时", 6});
    CDialogStageEdu& s = NewStage();
    X11TestClient x;
    ASSERT_TRUE(x.Ok());
    auto script = Script({{[&] { return s.StartupDone(); }, [&] {
                               x.Window(900, 700, 160, 120, 0x20C0C0);
                               // Cancelled with Esc.
                               QTimer::singleShot(0, [&] {
                                   ASSERT_TRUE(krtest::WaitFor([&] { return RunningDialog() != nullptr; }));
                                   x.Key(kEsc, true);
                                   x.Key(kEsc, false);
                               });
                               s.OnTimer(ID_TIMER_SCREEN_CUT);
                               EXPECT_TRUE(TempPngs().isEmpty());
                               EXPECT_TRUE(Chat()->Of("insertImg").empty());
                               // Confirmed: the window is taken and a double click accepts.
                               QTimer::singleShot(0, [&] {
                                   CNoteScreenShot* d = nullptr;
                                   ASSERT_TRUE(krtest::WaitFor([&] { return (d = RunningDialog()) != nullptr; }));
                                   x.MoveTo(980, 760);
                                   const QRect win(900, 700, 160, 120);
                                   ASSERT_TRUE(krtest::WaitFor([&] { return d->HoverRect() == win; }));
                                   x.Button(1, true);
                                   x.Button(1, false);
                                   ASSERT_TRUE(krtest::WaitFor([&] { return d->Selection() == win; }));
                                   for (int i = 0; i < 2; ++i) {
                                       x.Button(1, true);
                                       x.Button(1, false);
                                   }
                               });
                               s.OnTimer(ID_TIMER_SCREEN_CUT);
                               Close();
                           }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
    const QStringList pngs = TempPngs();
    ASSERT_EQ(pngs.size(), 1);
    const QImage img(QString::fromStdString(dataRoot + "/temp/") + pngs[0]);
    EXPECT_EQ(img.size(), QSize(160, 120));
    EXPECT_TRUE(krtest::PixelIs(img, 80, 60, QColor(0x20, 0xC0, 0xC0)));
    const auto calls = Chat()->Of("insertImg");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"../../temp/" + pngs[0].toStdString()}));
}

}  // namespace
