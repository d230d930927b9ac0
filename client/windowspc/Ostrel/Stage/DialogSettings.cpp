/*
 * Loads the stored settings into a fixed-size form and writes them back on OK. The constructor
 * builds the controls, InitDialog fills them once, and accept stores them and posts a message for
 * each audio or video change. User id, password address and device lists must therefore be set
 * before the first show. InitDialog, OnForgetPassword and accept share m_cfg, a working copy of
 * the account's settings. Cancel drops the edits, but forgetting the password takes effect at once
 * and is not undone by it.
 */
#include "DialogSettings.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include "AppConfig.h"
#include "CaptureDevices.h"
#include "HyperlinkLabel.h"
#include "KRColorRef.h"
#include "KRLog.h"
#include "KRWndMessages.h"
#include "OstrelApp.h"
#include "SettingsRules.h"

namespace {

// A COLORREF keeps red in its lowest byte: 16511998 is 0xFBF3FE, so blue is 0xFB, green 0xF3 and
// red 0xFE.
constexpr COLORREF kBackground = 16511998;  // RGB (254, 243, 251)

// The order is that of the radio indexes which FrameRateRadio and FrameRateOfRadio work with;
// moving a text would put it on another rate.
const char* const kRateTexts[kFrameRateRadios] = {"超流畅", "流畅", "良好", "普通"};

QString U8(const char* s) {
    return QString::fromUtf8(s);
}

}  // namespace

CDialogSettings::CDialogSettings(QWidget* parent) : QDialog(parent) {
    setWindowTitle(U8("设置选项"));
    // A box: a close button only, at its own size.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // Controls paint their text on the dialog's colour.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ColorFromRef(kBackground));
    pal.setColor(QPalette::Button, ColorFromRef(kBackground));
    setPalette(pal);

    auto* user = new QGroupBox(U8("个人设置"), this);
    m_passwordState = new QLabel(U8("您没有设置记住登录密码。"), user);
    m_forgetPassword = new QPushButton(U8("取消记住密码"), user);
    // Stays disabled until InitDialog finds a remembered password in the account's settings.
    m_forgetPassword->setEnabled(false);
    m_passwordLink = new CHyperlinkLabel(user);
    m_passwordLink->SetText(U8("修改密码"));
    m_autoLogin = new QCheckBox(U8("下次为我自动登录"), user);
    m_minutes = new QSpinBox(user);
    m_minutes->setRange(kVideoMinutesMin, kVideoMinutesMax);
    m_alwaysShow = new QCheckBox(U8("始终显示"), user);
    auto* userGrid = new QGridLayout(user);
    userGrid->addWidget(m_passwordState, 0, 0, 1, 2);
    userGrid->addWidget(m_forgetPassword, 0, 2);
    userGrid->addWidget(m_autoLogin, 1, 0, 1, 2);
    userGrid->addWidget(m_passwordLink, 1, 2);
    userGrid->addWidget(new QLabel(U8("本地视频窗口显示（分钟）："), user), 2, 0);
    userGrid->addWidget(m_minutes, 2, 1);
    userGrid->addWidget(m_alwaysShow, 2, 2);

    auto* system = new QGroupBox(U8("系统设置"), this);
    m_clearCache = new QCheckBox(U8("退出时清除缓存"), system);
    m_saveLog = new QCheckBox(U8("保存运行日志"), system);
    m_recordEdit = new QCheckBox(U8("开启录像编辑功能"), system);
    auto* systemRow = new QHBoxLayout(system);
    systemRow->addWidget(m_clearCache);
    systemRow->addWidget(m_saveLog);
    systemRow->addWidget(m_recordEdit);

    auto* devices = new QGroupBox(U8("音视频设备"), this);
    m_audio = new QComboBox(devices);
    m_video = new QComboBox(devices);
    auto* deviceGrid = new QGridLayout(devices);
    deviceGrid->addWidget(new QLabel(U8("音频输入设备："), devices), 0, 0);
    deviceGrid->addWidget(m_audio, 0, 1);
    deviceGrid->addWidget(new QLabel(U8("视频输入设备："), devices), 1, 0);
    deviceGrid->addWidget(m_video, 1, 1);

    auto* picture = new QGroupBox(U8("图像质量"), this);
    m_quantSlider = new QSlider(Qt::Horizontal, picture);
    m_quantSlider->setRange(kAvQuantMin, kAvQuantMax);
    m_quantSpin = new QSpinBox(picture);
    m_quantSpin->setRange(kAvQuantMin, kAvQuantMax);
    // The group belongs to the dialog and lets only one of its radios be checked at a time.
    auto* rates = new QButtonGroup(this);
    auto* rateRow = new QHBoxLayout;
    for (int i = 0; i < kFrameRateRadios; ++i) {
        m_rates[i] = new QRadioButton(U8(kRateTexts[i]), picture);
        rates->addButton(m_rates[i], i);
        rateRow->addWidget(m_rates[i]);
    }
    auto* pictureGrid = new QGridLayout(picture);
    pictureGrid->addWidget(new QLabel(U8("清晰度（40-240）："), picture), 0, 0);
    pictureGrid->addWidget(m_quantSlider, 0, 1);
    pictureGrid->addWidget(m_quantSpin, 0, 2);
    pictureGrid->addWidget(new QLabel(U8("流畅度："), picture), 1, 0);
    pictureGrid->addLayout(rateRow, 1, 1, 1, 2);

    m_ok = new QPushButton(U8("确 定"), this);
    m_ok->setDefault(true);
    m_cancel = new QPushButton(U8("取 消"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);

    auto* all = new QVBoxLayout(this);
    for (QGroupBox* g : {user, system, devices, picture}) {
        g->setFlat(true);
        all->addWidget(g);
    }
    all->addLayout(buttons);
    all->setSizeConstraint(QLayout::SetFixedSize);

    // Slider, edit and spin show one value.
    connect(m_quantSlider, &QSlider::valueChanged, this, [this](int v) {
        // Blocking the other control's signals stops the echo: moving the slider to 120 sets the
        // spin box to 120 without its handler setting the slider again.
        const QSignalBlocker block(m_quantSpin);
        m_quantSpin->setValue(v);
    });
    connect(m_quantSpin, qOverload<int>(&QSpinBox::valueChanged), this, [this](int v) {
        const QSignalBlocker block(m_quantSlider);
        m_quantSlider->setValue(v);
    });
    connect(m_alwaysShow, &QCheckBox::toggled, this, &CDialogSettings::OnAlwaysShow);
    connect(m_forgetPassword, &QPushButton::clicked, this, &CDialogSettings::OnForgetPassword);
    connect(m_ok, &QPushButton::clicked, this, &CDialogSettings::accept);
    connect(m_cancel, &QPushButton::clicked, this, &CDialogSettings::reject);
}

CDialogSettings::~CDialogSettings() = default;

// Call this before InitDialog, which fills the combo boxes only once. Lists given here replace the
// device enumeration even when they are empty.
void CDialogSettings::SetDeviceLists(std::vector<std::string> audio, std::vector<std::string> video) {
    m_audioNames = std::move(audio);
    m_videoNames = std::move(video);
    m_bListsGiven = true;
}

void CDialogSettings::InitDialog() {
    // A second run would add each device to the combo boxes again and overwrite what the user has
    // changed, so later shows return here.
    if (m_bInitDone) return;
    m_bInitDone = true;

    if (!m_strPasswordUrl.empty()) {
        m_passwordLink->SetText(U8("修改登录密码"));
        m_passwordLink->SetURL(m_strPasswordUrl.c_str());
    }
    m_passwordLink->Attach();
    // Frozen only now, because the text may just have changed to the longer one.
    m_passwordLink->setFixedSize(m_passwordLink->size());
    // Without an address the link stays visible but cannot be clicked.
    m_passwordLink->setEnabled(!m_strPasswordUrl.empty());

    int clearCache = 0, saveLog = 0, recordEdit = 0;
    GetClearCacheSaveLogConfig(&clearCache, &saveLog, &recordEdit);
    m_saveLog->setChecked(saveLog != 0);
    m_clearCache->setChecked(clearCache != 0);
    m_recordEdit->setChecked(recordEdit != 0);

    // User id 0 stands for no account here: nothing is read, and the account controls keep their
    // defaults.
    m_bHasCfg = m_nUserId != 0 && ReadUserCfg(m_nUserId, &m_cfg);
    if (m_bHasCfg) {
        m_autoLogin->setChecked((m_cfg.byFlags & USERCFG_AUTO_LOGIN) != 0);
        // A stored 0 leaves m_nMinutes at its previous value; a number above the maximum is cut to
        // it.
        if (m_cfg.wVideoCloseMinutes != 0)
            m_nMinutes = std::min<int>(m_cfg.wVideoCloseMinutes, kVideoMinutesMax);
        if (m_cfg.byFlags & USERCFG_REMEMBER_PWD) {
            m_passwordState->setText(U8("您设置了记住登录密码。"));
            m_forgetPassword->setEnabled(true);
        }
    }
    m_minutes->setValue(m_nMinutes);
    m_alwaysShow->setChecked(m_bHasCfg && (m_cfg.byFlags & USERCFG_VIDEO_ALWAYS) != 0);
    // setChecked emits toggled only when the state changes, so this call sets the minutes field in
    // either case.
    OnAlwaysShow(m_alwaysShow->isChecked());

    // The spin box's signal carries the value on to the slider, which is the control accept reads.
    m_quantSpin->setValue(ClampAvQuant(GetAvQuantVal()));
    // The result is used directly as an array index, so FrameRateRadio must return 0 to
    // kFrameRateRadios - 1.
    m_rates[FrameRateRadio(GetAvFrameRate())]->setChecked(true);

    if (!m_bListsGiven) {
        // The first argument selects the kind of device: 1 fills the audio names, 0 the camera
        // names.
        EnumCaptureDeviceNames(1, &m_audioNames);
        EnumCaptureDeviceNames(0, &m_videoNames);
    }
    int audioDev = -1, videoDev = 0;
    GetAvInputDevices(&audioDev, &videoDev);
    // The default device takes row 0 with data -1, which moves the others down: audio device 0 is
    // in row 1, device 1 in row 2. The camera list has no such entry, so there row and device
    // number agree.
    m_audio->addItem(U8("windows默认设备"), -1);
    for (size_t i = 0; i < m_audioNames.size(); ++i)
        m_audio->addItem(QString::fromStdString(m_audioNames[i]), static_cast<int>(i));
    m_audio->setCurrentIndex(AudioListEntry(audioDev, static_cast<int>(m_audioNames.size())));
    for (size_t i = 0; i < m_videoNames.size(); ++i)
        m_video->addItem(QString::fromStdString(m_videoNames[i]), static_cast<int>(i));
    m_video->setCurrentIndex(VideoListEntry(videoDev, static_cast<int>(m_videoNames.size())));
}

void CDialogSettings::showEvent(QShowEvent* e) {
    // Filled before the base class handles the show, so the window appears with its values in
    // place.
    InitDialog();
    QDialog::showEvent(e);
}

void CDialogSettings::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorFromRef(kBackground));
}

void CDialogSettings::OnAlwaysShow(bool on) {
    // Disabling only blocks editing; accept still reads and stores the number in the field.
    m_minutes->setEnabled(!on);
}

void CDialogSettings::OnForgetPassword() {
    // When nothing could be cleared, the controls and the copy in m_cfg stay as they were.
    if (!ClearUserSavedPassword(m_nUserId)) {
        KRLOG("CDialogSettings", 1, "no remembered account for user %u\n", m_nUserId);
        return;
    }
    // OK writes the copy back: it must not bring the flags again.
    m_cfg.byFlags = static_cast<uint8_t>(m_cfg.byFlags & ~(USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN));
    // accept sets the auto login bit from this box, so clearing the bit in the copy alone would
    // not last.
    m_autoLogin->setChecked(false);
    m_forgetPassword->setEnabled(false);
    m_passwordState->setText(U8("您清除了记住的登录密码。"));
}

void CDialogSettings::accept() {
    // Does nothing after a show. If accept runs without one, it loads the stored values first, so
    // that the controls' initial states are not written over them.
    InitDialog();
    m_nMinutes = m_minutes->value();
    // Changes one bit and keeps the others, so a remembered password flag read by InitDialog goes
    // back unchanged. The cast is needed because the bit operators yield int.
    auto flag = [this](uint8_t bit, bool on) {
        m_cfg.byFlags = static_cast<uint8_t>(on ? (m_cfg.byFlags | bit) : (m_cfg.byFlags & ~bit));
    };
    flag(USERCFG_AUTO_LOGIN, m_autoLogin->isChecked());
    flag(USERCFG_VIDEO_ALWAYS, m_alwaysShow->isChecked());
    m_cfg.wVideoCloseMinutes = static_cast<uint16_t>(m_nMinutes);
    // A user without an account section keeps none: only the program's
    // settings are written then.
    if (m_nUserId == 0 || !WriteUserCfg(m_nUserId, m_cfg))
        KRLOG("CDialogSettings", 1, "no account settings written for user %u\n", m_nUserId);

    const int recordEdit = m_recordEdit->isChecked() ? 1 : 0;
    SetClearCacheSaveLogConfig(m_clearCache->isChecked() ? 1 : 0, m_saveLog->isChecked() ? 1 : 0, recordEdit);
    // The running program takes the new value at once; the cast gives null for no application
    // object or one of another type, and the step is skipped.
    if (auto* app = dynamic_cast<COstrelApp*>(g_pKrApp)) app->SetShowRecordEdit(recordEdit);

    AvSettings stored;
    // Read again at this point, so the choices are compared with the values stored now, not with
    // those seen when the dialog was filled.
    GetAvInputDevices(&stored.audioDev, &stored.videoDev);
    stored.frameRate = GetAvFrameRate();
    stored.quant = GetAvQuantVal();
    AvSettings chosen = stored;
    // The item's data is the device number, not its row: row 0 yields -1 and row 2 yields 1. With
    // no current entry the stored device is kept.
    chosen.audioDev = m_audio->currentIndex() >= 0 ? m_audio->currentData().toInt() : stored.audioDev;
    // An empty camera list chooses nothing.
    chosen.videoDev = m_video->currentIndex() >= 0 ? m_video->currentData().toInt() : stored.videoDev;
    // Stays 0 if no radio is checked.
    chosen.frameRate = 0;
    for (int i = 0; i < kFrameRateRadios; ++i)
        if (m_rates[i]->isChecked()) chosen.frameRate = FrameRateOfRadio(i);
    chosen.quant = m_quantSlider->value();

    // Only settings named by a returned notice are stored below; the others are not written.
    const std::vector<SettingsNotice> notices = SettingsNotices(stored, chosen);
    for (const SettingsNotice& n : notices) {
        switch (n.kind) {
            case 3:
            case 4:
                // The setter takes both device numbers, so either kind stores the pair; if both
                // kinds occur, the same pair is written twice.
                SetAvInputDevices(chosen.audioDev, chosen.videoDev);
                break;
            case 2:
                SetAvFrameRate(n.value);
                break;
            case 1:
                SetAvQuantVal(n.value);
                break;
            default:
                break;
        }
        // Posted after the setting is stored, so a receiver that reads it back finds the new
        // value. Without a window to notify, the settings are stored all the same.
        if (m_hNotifyWnd)
            krgui::PostMessage(m_hNotifyWnd, WM_SETTINGS_CHANGED, static_cast<WPARAM>(n.kind),
                               static_cast<LPARAM>(n.value));
    }
    // Comes last, so everything is stored before the dialog closes with the Accepted result.
    QDialog::accept();
}
