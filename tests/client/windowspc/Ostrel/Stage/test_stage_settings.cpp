// The stage's settings and About boxes from its menu, the notice the
// settings box posts back, and the one guest window.
#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTimer>

#include <cstdlib>

#include "AppConfig.h"
#include "DialogAbout.h"
#include "DialogGuestInfo.h"
#include "DialogSettings.h"
#include "KRStageFixture.h"
#include "KRTestPulse.h"
#include "StageTray.h"

namespace {

// Drives a stage through its settings box, its About box and the guest window, all inside one
// modal run. The fixture points the settings file, config directory and sound server at test
// values before a stage exists. Each script step pairs a condition with an action, and a
// box-opening step arms a polling timer before sending the menu command. The titles the timers
// collect and the notice text gate the later steps.
class StageSettings : public StageTest {
protected:
    void SetUp() override {
        StageTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before dir is used.
        if (HasFatalFailure()) return;
        // The box writes the program's settings and reads the machine's devices.
        setenv("TAVREN_INI", (dir + "/t.ini").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        const char* pulse = getenv("PULSE_SERVER");
        // Copied into a string, since later environment changes may invalidate the pointer from
        // getenv. Empty stands for unset, which TearDown restores with unsetenv.
        m_pulse = pulse ? pulse : "";
        KRTestPulse::PointAtNoServer();
    }
    void TearDown() override {
        // Runs before the environment is put back, so the base teardown still sees the test's ini
        // path and sound server.
        StageTest::TearDown();
        unsetenv("TAVREN_INI");
        if (m_pulse.empty())
            unsetenv("PULSE_SERVER");
        else
            setenv("PULSE_SERVER", m_pulse.c_str(), 1);
    }
    bool Started() const { return stage && stage->StartupDone(); }

    // Runs `act` on the first modal box of type T that shows; the box's
    // title is kept.
    template <class T>
    void OnModal(std::function<void(T*)> act) {
        // On the heap because it must outlive this call: the caller goes on to open the box, and
        // the timer fires from the box's own event loop.
        auto* t = new QTimer;
        QObject::connect(t, &QTimer::timeout, [t, act, this] {
            if (auto* d = qobject_cast<T*>(QApplication::activeModalWidget())) {
                // Stopped before act so no later tick can run it twice. deleteLater is needed
                // because this code runs inside the timer's own signal.
                t->stop();
                t->deleteLater();
                titles.push_back(d->windowTitle().toStdString());
                act(d);
            }
        });
        t->start(10);
    }

    // The stage took the quality notice: its note on the next start.
    bool QualityNoticeTaken() const {
        for (const ShownBox& b : info->boxes)
            if (b.text.find("改变图像质量的配置") != std::string::npos) return true;
        return false;
    }

    std::vector<std::string> titles;

private:
    std::string m_pulse;
};

// Title and details both derive from the name, so 甲 and 乙 can be told apart in the window.
struct Guest : CLessonGuest {
    explicit Guest(std::string n) : name(std::move(n)) {}
    std::string GetName() const override { return name; }
    void FillDetails(std::string* text) const override { *text = name + "的介绍"; }
    std::string GetPageUrl() const override { return "http://school.example/guest"; }
    std::string name;
};

TEST_F(StageSettings, MenuBoxesAndTheGuestWindow) {
    OpenAs(kTeacher);
    info->answers = {{"确定要离开本课时", 6}};
    CDialogStageEdu& s = NewStage();
    Guest first("甲"), second("乙");
    auto script =
        Script({{[&] { return Started(); },
                 [&] {
                     OnModal<CDialogSettings>([](CDialogSettings* d) {
                         d->QualitySlider()->setValue(130);
                         d->OkButton()->click();
                     });
                     s.OnStageCommand(ID_STAGE_SETTINGS);
                 }},
                {[&] { return QualityNoticeTaken(); },
                 [&] {
                     OnModal<CDialogAbout>([](CDialogAbout* d) { d->OkButton()->click(); });
                     s.OnStageCommand(ID_STAGE_ABOUT);
                 }},
                {[&] { return titles.size() == 2; },
                 [&] {
                     s.ShowGuestInfo(&first);
                     CDialogGuestInfo* w = s.GuestInfo();
                     ASSERT_TRUE(w);
                     EXPECT_TRUE(w->isVisible());
                     EXPECT_EQ(w->windowTitle().toStdString(), "嘉宾详情 甲");
                     // Centred in the work area, up to the frame, which
                     // the platform knows only once it is shown.
                     const QRect f = w->frameGeometry();
                     const QPoint off =
                         f.center() - QGuiApplication::primaryScreen()->availableGeometry().center();
                     // Total frame thickness: a 400x300 window in a 416x338 frame gives 16 + 38 =
                     // 54, so the centre may be off by 55, one pixel being for integer rounding.
                     const int frame = f.width() - w->width() + f.height() - w->height();
                     EXPECT_LE(off.manhattanLength(), frame + 1) << off.x() << "," << off.y();
                     // Hidden first, so the visibility check below proves that the second call
                     // shows the same window again.
                     w->hide();
                     s.ShowGuestInfo(&second);
                     EXPECT_EQ(s.GuestInfo(), w);
                     EXPECT_TRUE(w->isVisible());
                     EXPECT_EQ(w->windowTitle().toStdString(), "嘉宾详情 乙");
                     EXPECT_EQ(w->Edit()->toPlainText().toStdString(), "乙的介绍");
                     Close();
                 }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(titles, (std::vector<std::string>{"设置选项", "关于QuorvelTavren"}));
    // The slider's 130 reached the program's setting through OK.
    EXPECT_EQ(GetAvQuantVal(), 130);
}

}  // namespace
