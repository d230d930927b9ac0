// The stage's small boxes on Qt's offscreen platform: the settings box
// against a private configuration file, account store and keyring, the
// About box, the guest window and the private chat window.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AppConfig.h"
#include "DialogAbout.h"
#include "DialogGuestInfo.h"
#include "DialogPrivateChat.h"
#include "DialogSettings.h"
#include "HyperlinkLabel.h"
#include "KRMainWndMsg.h"
#include "KRTestGui.h"
#include "KRTestPulse.h"
#include "KRTestSecretService.h"
#include "KRTestTempIni.h"
#include "KRWndMessages.h"
#include "OstrelApp.h"
#include "RoomMember.h"
#include "UserStore.h"
#include "VideoStatic.h"
#include "WinUtility.h"

namespace {

// Registered while static objects are initialised, so the environment is set up before the first
// test runs. GoogleTest takes ownership of the object, and nothing here may delete it.
const auto* const g_keyring = ::testing::AddGlobalTestEnvironment(new KRKeyringEnvironment);

// A window that records what is posted to it.
class Recorder : public krgui::KRWnd<QObject> {
public:
    // Both parameters are narrowed to int, which suits the small numbers these tests compare. A
    // pointer passed in lParam would lose its upper half on a 64-bit build.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        seen.push_back({static_cast<int>(message), static_cast<int>(wParam), static_cast<int>(lParam)});
        return 0;
    }
    struct Seen {
        int message, wParam, lParam;
        bool operator==(const Seen& o) const {
            return message == o.message && wParam == o.wParam && lParam == o.lParam;
        }
    };
    std::vector<Seen> seen;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Recorder. It makes a failed comparison print the three numbers instead of raw bytes.
void PrintTo(const Recorder::Seen& s, std::ostream* os) {
    *os << "{" << s.message << ", " << s.wParam << ", " << s.lParam << "}";
}

QString U8(const char* s) {
    return QString::fromUtf8(s);
}

class StageDialogs : public KRTempIniTest {
protected:
    StageDialogs() : KRTempIniTest("kr_stagedlg_") {}
    // The base class goes first because dir is needed for the configuration path. A fatal
    // assertion there only leaves the base SetUp, hence the check before going on.
    void SetUp() override {
        KRTempIniTest::SetUp();
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        ReleaseUserStorePath();
    }
    void TearDown() override {
        ReleaseUserStorePath();
        // SettingsLooksAndLists sets this variable and leaves the clearing to TearDown, which also
        // runs when an ASSERT ends the test early.
        unsetenv("TAVREN_CAMERA_INPUT");
        KRTempIniTest::TearDown();
    }
    // A settings box with two microphones and two cameras, filled.
    std::unique_ptr<CDialogSettings> Settings(uint32_t uid = 0) {
        // Lists, notice window and user id are all given before InitDialog, which fills the
        // controls from them. The default uid of 0 serves the tests that use no account.
        auto d = std::make_unique<CDialogSettings>();
        d->SetDeviceLists({"Mic A", "Mic B"}, {"Cam A", "Cam B"});
        d->SetNotifyWnd(notify.GetSafeHwnd());
        d->SetUserId(uid);
        d->InitDialog();
        return d;
    }
    // OK pressed; the notices posted by it.
    std::vector<Recorder::Seen> Ok(CDialogSettings& d) {
        // Old notices are dropped first, so the result belongs to this click alone. The notices
        // are posted, not sent, so the queue must be run before they can be read.
        notify.seen.clear();
        QTest::mouseClick(d.OkButton(), Qt::LeftButton);
        EXPECT_EQ(d.result(), QDialog::Accepted);
        krtest::ProcessQueued();
        return notify.seen;
    }
    static LocalUserRecord Account(uint32_t uid, uint8_t flags, uint16_t minutes) {
        LocalUserRecord r;
        r.dwUserId = uid;
        snprintf(r.szName, sizeof(r.szName), "alice");
        snprintf(r.szPassword, sizeof(r.szPassword), "secret");
        r.cfg.byFlags = flags;
        r.cfg.wVideoCloseMinutes = minutes;
        // A marker value that no test enters in the box. Finding 9 again after OK shows that the
        // box kept the parts of the record it does not edit.
        r.cfg.byMicGainStep = 9;
        return r;
    }
    static std::string StoredPassword(uint32_t uid) {
        for (const LocalUserRecord& r : ReadAllLocalUsers())
            if (r.dwUserId == uid) return r.szPassword;
        // A missing record must not look like a cleared password, which comes back as an empty
        // string.
        return "<no account>";
    }

    Recorder notify;
};

using Seen = std::vector<Recorder::Seen>;
// In the expected notices wParam names the setting: 1 is the quality, 2 the frame rate, 3 the
// microphone and 4 the camera. lParam carries the new value, so {kChanged, 1, 120} means a quality
// of 120.
constexpr int kChanged = WM_SETTINGS_CHANGED;

TEST_F(StageDialogs, SettingsQualityAloneIsOneNotice) {
    auto d = Settings();
    EXPECT_EQ(d->windowTitle(), U8("设置选项"));
    EXPECT_EQ(d->QualitySpin()->value(), 80);
    EXPECT_EQ(d->QualitySlider()->value(), 80);
    EXPECT_TRUE(d->FrameRateButton(3)->isChecked());
    // The microphone list starts with an entry for the system's default device, so two microphones
    // give three rows. The camera list has no such entry and starts with Cam A.
    EXPECT_EQ(d->AudioList()->currentText(), U8("windows默认设备"));
    EXPECT_EQ(d->AudioList()->count(), 3);
    EXPECT_EQ(d->VideoList()->currentText(), "Cam A");

    d->QualitySlider()->setValue(120);
    EXPECT_EQ(Ok(*d), (Seen{{kChanged, 1, 120}}));
    EXPECT_EQ(GetAvQuantVal(), 120);
    EXPECT_EQ(GetAvFrameRate(), 6);

    // Nothing changed: nothing posted.
    EXPECT_EQ(Ok(*Settings()), Seen{});

    // Without any device the camera setting stays as stored.
    SetAvInputDevices(-1, 1);
    // The stored camera 1 has no row to be shown in here. OK must neither post a notice nor
    // replace the stored index because the list is empty.
    CDialogSettings bare;
    bare.SetDeviceLists({}, {});
    bare.SetNotifyWnd(notify.GetSafeHwnd());
    bare.InitDialog();
    EXPECT_EQ(bare.AudioList()->count(), 1);
    EXPECT_EQ(bare.VideoList()->count(), 0);
    EXPECT_EQ(Ok(bare), Seen{});
    int audio = 0, video = 0;
    GetAvInputDevices(&audio, &video);
    EXPECT_EQ(video, 1);
}

TEST_F(StageDialogs, SettingsStoredValuesAndWhatOkPosts) {
    // The radio column is a button index, not a rate: the rates 1, 2, 3 and 6 belong to buttons 0
    // to 3. So a stored rate of 3 checks button 2.
    const struct {
        int audio, video, rate;
        const char* audioShown;
        const char* videoShown;
        int radio;
        Seen posted;  // OK without a change by the user
    } rows[] = {
        {-1, 1, 1, "windows默认设备", "Cam B", 0, {}},
        {1, 0, 2, "Mic B", "Cam A", 1, {}},
        // A stored index beyond the list shows the first device; OK corrects it.
        {5, 0, 3, "Mic A", "Cam A", 2, {{kChanged, 3, 0}}},
        {-1, 7, 6, "windows默认设备", "Cam A", 3, {{kChanged, 4, 0}}},
        // Any other frame rate shows "普通", and OK stores its 6.
        {-1, 0, 4, "windows默认设备", "Cam A", 3, {{kChanged, 2, 6}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.audio << " " << r.video << " " << r.rate);
        // Both device settings and the rate are written anew for each row, since OK in the row
        // before may have corrected them.
        SetAvInputDevices(r.audio, r.video);
        SetAvFrameRate(r.rate);
        auto d = Settings();
        EXPECT_EQ(d->AudioList()->currentText(), U8(r.audioShown));
        EXPECT_EQ(d->VideoList()->currentText(), U8(r.videoShown));
        // All four buttons are looked at, so a second checked button would fail as well as a
        // missing one.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(d->FrameRateButton(i)->isChecked(), i == r.radio) << i;
        EXPECT_EQ(Ok(*d), r.posted);
    }

    // Each radio and the devices chosen anew.
    SetAvInputDevices(-1, 0);
    SetAvFrameRate(6);
    const int rates[] = {1, 2, 3, 6};
    for (int i = 0; i < 4; ++i) {
        auto d = Settings();
        d->FrameRateButton(i)->setChecked(true);
        // Button 3 stands for 6, the rate already stored, so choosing it changes nothing and posts
        // nothing. The other three each post their rate, for example {kChanged, 2, 1} for button
        // 0.
        EXPECT_EQ(Ok(*d), i == 3 ? Seen{} : (Seen{{kChanged, 2, rates[i]}})) << i;
        EXPECT_EQ(GetAvFrameRate(), rates[i]);
        // Back to 6, so that the next button is again measured against the same stored rate.
        SetAvFrameRate(6);
    }
    auto d = Settings();
    // Row 2 is Mic B because row 0 is the default device, so the stored index is 2 - 1 = 1. Camera
    // rows have no such offset. The comparison also fixes the order, microphone before camera.
    d->AudioList()->setCurrentIndex(2);
    d->VideoList()->setCurrentIndex(1);
    EXPECT_EQ(Ok(*d), (Seen{{kChanged, 3, 1}, {kChanged, 4, 1}}));
    int audio = 0, video = 0;
    GetAvInputDevices(&audio, &video);
    EXPECT_EQ(audio, 1);
    EXPECT_EQ(video, 1);
}

TEST_F(StageDialogs, SettingsControlsStayInStep) {
    auto d = Settings();
    // "始终显示" switches the minutes off and on again.
    EXPECT_TRUE(d->MinutesSpin()->isEnabled());
    // The click goes near the left edge at half height, where the check mark is. A check box
    // reacts only on its mark and label, so the centre of a wide one could miss.
    QTest::mouseClick(d->AlwaysShowBox(), Qt::LeftButton, {}, QPoint(4, d->AlwaysShowBox()->height() / 2));
    EXPECT_TRUE(d->AlwaysShowBox()->isChecked());
    EXPECT_FALSE(d->MinutesSpin()->isEnabled());
    // Changed by code this time, not by a click, so the minutes field has to follow the box's
    // state and not just the mouse.
    d->AlwaysShowBox()->setChecked(false);
    EXPECT_TRUE(d->MinutesSpin()->isEnabled());
    EXPECT_EQ(d->MinutesSpin()->minimum(), 1);
    EXPECT_EQ(d->MinutesSpin()->maximum(), 999);

    // Slider, edit and spin show one value within 40 to 240.
    QSlider* slider = d->QualitySlider();
    QSpinBox* spin = d->QualitySpin();
    // Each control limits its own input and hands on the limited value: 10 on the slider becomes
    // 40 in the spin box, and 300 in the spin box becomes 240 on the slider.
    slider->setValue(10);
    EXPECT_EQ(spin->value(), 40);
    spin->setValue(300);
    EXPECT_EQ(slider->value(), 240);
    slider->setValue(150);
    EXPECT_EQ(spin->value(), 150);
    spin->stepUp();
    EXPECT_EQ(slider->value(), 151);
    auto* edit = spin->findChild<QLineEdit*>();
    ASSERT_TRUE(edit);
    edit->selectAll();
    // After the first key the text is 7, below the minimum of 40 and so unfinished. The edit must
    // be left alone until the second key makes it 77. A cursor at 2 shows that the text was not
    // rewritten behind the typist.
    QTest::keyClicks(edit, "77");
    EXPECT_EQ(slider->value(), 77);
    EXPECT_EQ(edit->cursorPosition(), 2);
}

TEST_F(StageDialogs, SettingsForgetThePasswordAndWriteTheAccount) {
    ASSERT_TRUE(SaveLocalUser(Account(1001, USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN, 5)));
    ASSERT_EQ(StoredPassword(1001), "secret");
    auto d = Settings(1001);
    EXPECT_EQ(d->PasswordState()->text(), U8("您设置了记住登录密码。"));
    EXPECT_TRUE(d->ForgetPasswordButton()->isEnabled());
    EXPECT_TRUE(d->AutoLoginBox()->isChecked());
    EXPECT_FALSE(d->AlwaysShowBox()->isChecked());
    EXPECT_EQ(d->MinutesSpin()->value(), 5);

    QTest::mouseClick(d->ForgetPasswordButton(), Qt::LeftButton);
    EXPECT_EQ(d->PasswordState()->text(), U8("您清除了记住的登录密码。"));
    EXPECT_FALSE(d->ForgetPasswordButton()->isEnabled());
    EXPECT_FALSE(d->AutoLoginBox()->isChecked());
    // The password is gone from the store before OK is pressed, while the account itself remains;
    // otherwise the helper would return its "no account" text.
    EXPECT_EQ(StoredPassword(1001), "");

    // OK keeps the remember flags cleared and writes the rest of the record.
    d->AlwaysShowBox()->setChecked(true);
    d->MinutesSpin()->setValue(12);
    Ok(*d);
    UserCfg cfg;
    ASSERT_TRUE(ReadUserCfg(1001, &cfg));
    // An exact comparison: the always-show flag is the only one left, so OK has not brought back
    // either remember flag. The 12 minutes are stored although the always-show box has switched
    // their field off.
    EXPECT_EQ(cfg.byFlags, USERCFG_VIDEO_ALWAYS);
    EXPECT_EQ(cfg.wVideoCloseMinutes, 12);
    EXPECT_EQ(cfg.byMicGainStep, 9);

    // Next time: the window always shown, its minutes off; no password.
    auto again = Settings(1001);
    EXPECT_TRUE(again->AlwaysShowBox()->isChecked());
    EXPECT_FALSE(again->MinutesSpin()->isEnabled());
    EXPECT_EQ(again->PasswordState()->text(), U8("您没有设置记住登录密码。"));
    EXPECT_FALSE(again->ForgetPasswordButton()->isEnabled());
}

TEST_F(StageDialogs, SettingsWithoutAnAccountWriteOnlyTheProgramsSettings) {
    // This account is a bystander. The box is opened for 4242, which has no record, and must leave
    // 1001 as it is.
    ASSERT_TRUE(SaveLocalUser(Account(1001, USERCFG_AUTO_LOGIN, 5)));
    COstrelApp app;
    auto d = Settings(4242);
    EXPECT_FALSE(d->AutoLoginBox()->isChecked());
    EXPECT_EQ(d->MinutesSpin()->value(), 2);
    EXPECT_FALSE(d->ForgetPasswordButton()->isEnabled());
    // Automatic login belongs to an account record. With none for 4242 the tick has nowhere to go,
    // and OK must not create a record for it.
    d->AutoLoginBox()->setChecked(true);
    d->SaveLogBox()->setChecked(true);
    d->RecordEditBox()->setChecked(true);
    EXPECT_EQ(Ok(*d), Seen{});
    // Starting from -1 shows up a value that the call leaves unwritten, as a 0 would not.
    int clearCache = -1, saveLog = -1, recordEdit = -1;
    GetClearCacheSaveLogConfig(&clearCache, &saveLog, &recordEdit);
    EXPECT_EQ(clearCache, 0);
    EXPECT_EQ(saveLog, 1);
    EXPECT_EQ(recordEdit, 1);
    EXPECT_EQ(app.GetShowRecordEdit(), 1);
    EXPECT_FALSE(ReadUserCfg(4242, nullptr));
    // The other account is untouched.
    UserCfg cfg;
    ASSERT_TRUE(ReadUserCfg(1001, &cfg));
    EXPECT_EQ(cfg.byFlags, USERCFG_AUTO_LOGIN);
    EXPECT_EQ(cfg.wVideoCloseMinutes, 5);
    auto again = Settings(4242);
    EXPECT_TRUE(again->SaveLogBox()->isChecked());
    EXPECT_TRUE(again->RecordEditBox()->isChecked());
    EXPECT_FALSE(again->ClearCacheBox()->isChecked());
}

TEST_F(StageDialogs, SettingsLooksAndLists) {
    // The machine's lists: the test camera stands in, and with no sound
    // server only the default microphone is offered.
    setenv("TAVREN_CAMERA_INPUT", "lavfi:testsrc=size=320x240", 1);
    // Copied into a string because later changes to the environment may invalidate the pointer
    // from getenv. An empty copy is treated below as a variable that was not set.
    const std::string pulse = getenv("PULSE_SERVER") ? getenv("PULSE_SERVER") : "";
    KRTestPulse::PointAtNoServer();
    CDialogSettings d;
    d.SetPasswordUrl("http://school.example/PersonalCenter/grxx");
    // No lists were handed over, so showing the box makes it ask the machine. Both variables must
    // be in place until then. The sound server's is put back before the first ASSERT, which could
    // otherwise leave the test with it changed.
    d.show();
    if (pulse.empty())
        unsetenv("PULSE_SERVER");
    else
        setenv("PULSE_SERVER", pulse.c_str(), 1);
    ASSERT_EQ(d.VideoList()->count(), 1);
    EXPECT_EQ(d.VideoList()->currentText(), "lavfi:testsrc=size=320x240");
    ASSERT_EQ(d.AudioList()->count(), 1);
    EXPECT_EQ(d.AudioList()->currentData().toInt(), -1);

    EXPECT_TRUE(d.PasswordLink()->isEnabled());
    EXPECT_EQ(d.PasswordLink()->GetText(), U8("修改登录密码"));
    EXPECT_EQ(d.PasswordLink()->GetURL(), "http://school.example/PersonalCenter/grxx");
    const QImage img = krtest::Render(&d);
    EXPECT_TRUE(krtest::PixelIs(img, 2, 2, QColor(254, 243, 251), 0));
    EXPECT_TRUE(krtest::PixelIs(img, img.width() - 3, img.height() - 3, QColor(254, 243, 251), 0));

    // Without the address the link is off.
    auto plain = Settings();
    EXPECT_FALSE(plain->PasswordLink()->isEnabled());
    EXPECT_EQ(plain->PasswordLink()->GetText(), U8("修改密码"));
}

TEST_F(StageDialogs, AboutShowsTitleVersionAndSite) {
    char version[64] = "";
    GetFileVersionString(version, sizeof version);
    // Fatal, because the version line below is compared with this text and an empty version would
    // prove little.
    ASSERT_EQ(version[0], 'V');
    {
        // The source is shared by the whole program, so each part sets the one it needs and the
        // test ends by clearing it. The braces destroy the first box before the source changes.
        SetMainWebRootSource(nullptr);
        CDialogAbout about(kProductName);
        EXPECT_EQ(about.windowTitle(), U8("关于QuorvelTavren"));
        EXPECT_EQ(about.VersionLine()->text(), U8("QuorvelTavren (公测版) ") + version);
        EXPECT_FALSE(about.NoticeLine(0)->text().isEmpty());
        EXPECT_FALSE(about.NoticeLine(1)->text().isEmpty());
        about.show();
        EXPECT_FALSE(about.Link()->isVisible());
        EXPECT_TRUE(krtest::PixelIs(krtest::Render(&about), 1, 1, Qt::white, 0));
    }
    SetMainWebRootSource([] { return std::string("http://school.example/"); });
    CDialogAbout about(nullptr);
    EXPECT_FALSE(about.windowTitle().startsWith(U8("关于")));
    about.show();
    EXPECT_TRUE(about.Link()->isVisible());
    EXPECT_EQ(about.Link()->GetText(), "http://school.example/");
    EXPECT_EQ(about.Link()->GetURL(), "http://school.example/");
    SetMainWebRootSource(nullptr);
}

struct Guest : CLessonGuest {
    std::string GetName() const override { return "王老师"; }
    void FillDetails(std::string* text) const override {
        // Sixty lines are more than the window shows at once, which gives the scroll bar a range
        // to move in.
        for (int i = 0; i < 60; ++i) *text += "第" + std::to_string(i) + "行：特级教师。\n";
    }
    std::string GetPageUrl() const override { return "http://school.example/guest/7"; }
};

TEST_F(StageDialogs, GuestWindowShowsTheGuest) {
    CDialogGuestInfo w;
    w.Refresh();  // no guest: nothing
    EXPECT_EQ(w.windowTitle(), U8("嘉宾详情"));
    EXPECT_TRUE(w.Edit()->toPlainText().isEmpty());
    EXPECT_EQ(w.Link()->GetText(), U8("了解更多…"));

    Guest guest;
    w.SetGuest(&guest);
    w.Refresh();
    EXPECT_EQ(w.windowTitle(), U8("嘉宾详情 王老师"));
    EXPECT_TRUE(w.Edit()->isReadOnly());
    EXPECT_TRUE(w.Edit()->toPlainText().startsWith(U8("第0行：特级教师。")));
    EXPECT_EQ(w.Link()->GetURL(), "http://school.example/guest/7");
    EXPECT_EQ(w.Link()->GetUnderline(), 1);
    EXPECT_TRUE(w.Link()->CurrentFont().underline());

    // Shown: the reader is at the end of the text, in the text.
    w.show();
    // A widget has the keyboard focus only in the active window, so the window is activated before
    // the focus is checked.
    QApplication::setActiveWindow(&w);
    // The character count includes the closing paragraph mark, so the last cursor position is one
    // less than the count.
    EXPECT_EQ(w.Edit()->textCursor().position(), w.Edit()->document()->characterCount() - 1);
    QScrollBar* bar = w.Edit()->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_TRUE(krtest::WaitFor([&] { return bar->value() == bar->maximum(); })) << bar->value();
    EXPECT_TRUE(krtest::WaitFor([&] { return w.Edit()->hasFocus(); }));
    // The link sits in the strip below the text.
    EXPECT_GE(w.Link()->y(), w.Edit()->geometry().bottom());
}

TEST_F(StageDialogs, PrivateChatModesAndItsNotice) {
    Recorder main;
    // The chat window posts its closing notice to this global handle, so the recorder takes the
    // main window's place.
    g_hMainWnd = main.GetSafeHwnd();
    CRoomMemberEducation member;
    member.byKind = MEMBER_KIND_TEACHER;
    const struct {
        int mode;
        const char* caption;
        const char* closeText;
        bool verdict;
        bool pass;  // which button ends it
    } rows[] = {
        {0, "私聊", "关闭私聊", false, false},
        {1, "设备测试", "中止测试", false, false},
        {2, "设备测试", "测试不通过", true, true},
        {2, "设备测试", "测试不通过", true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.mode << " " << r.pass);
        // The window deletes itself once closed, so the test holds only a guarded pointer. It
        // turns null on deletion, which is what the wait below looks for.
        QPointer<CDialogPrivateChat> w = new CDialogPrivateChat;
        w->SetMember(&member, r.mode);
        w->SetVideoWidth(200);
        w->show();
        EXPECT_EQ(w->windowTitle(), U8(r.caption));
        EXPECT_EQ(w->CloseButton()->text(), U8(r.closeText));
        EXPECT_EQ(w->GetVideoPanel()->GetMemberName(), member.GetRoleName());
        // Laid out for 200 + 4 + 8.
        EXPECT_EQ(w->GetVideoPanel()->geometry().topLeft(), QPoint(0, 0));
        EXPECT_EQ(w->GetVideoPanel()->width(), 212);
        EXPECT_EQ(w->width(), 212);
        const int below = w->GetVideoPanel()->height() + 3;
        EXPECT_EQ(w->CloseButton()->y(), below);
        EXPECT_EQ(w->height(), below + CDialogPrivateChat::kButtonHeight + 4);
        EXPECT_EQ(w->PassButton()->isVisible(), r.verdict);
        const int bw = CDialogPrivateChat::kButtonWidth;
        if (r.verdict) {
            EXPECT_EQ(w->PassButton()->text(), U8("测试通过"));
            // Two buttons leave three equal gaps. If a button were 70 wide, the gap would be (212
            // - 140) / 3 = 24, with one button at 24 and the other at 212 - 24 - 70 = 118.
            EXPECT_EQ(w->PassButton()->x(), (212 - 2 * bw) / 3);
            EXPECT_EQ(w->CloseButton()->x(), 212 - (212 - 2 * bw) / 3 - bw);
        } else {
            EXPECT_EQ(w->CloseButton()->x(), (212 - bw) / 2);
        }
        // A resize by the user lays it out again.
        w->resize(300, w->height());
        EXPECT_EQ(w->GetVideoPanel()->width(), 300);
        EXPECT_EQ(w->CloseButton()->y(), w->GetVideoPanel()->height() + 3);

        main.seen.clear();
        QTest::mouseClick(r.pass ? w->PassButton() : w->CloseButton(), Qt::LeftButton);
        EXPECT_TRUE(krtest::WaitFor([&] { return w.isNull(); }));
        krtest::ProcessQueued();
        // Exactly one notice, sent with the mode and the verdict. Only the pass button gives 1;
        // ending the chat or the test with the other button gives 0.
        EXPECT_EQ(main.seen, (Seen{{WM_PRIVATE_CHAT_NOTE, r.mode, r.pass ? 1 : 0}}));
    }

    // Without a member the panel keeps its own text, and without a main
    // window nothing is posted.
    g_hMainWnd = 0;
    auto w = std::make_unique<CDialogPrivateChat>();
    w->show();
    EXPECT_EQ(w->windowTitle(), U8("私聊"));
    EXPECT_STREQ(w->GetVideoPanel()->GetMemberName(), "私聊视频");
    w.reset();
    krtest::ProcessQueued();
    // The one message still held is from the last row of the table; destroying this window added
    // none.
    EXPECT_EQ(main.seen.size(), 1u);
}

}  // namespace
