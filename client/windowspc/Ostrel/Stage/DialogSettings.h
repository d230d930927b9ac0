#pragma once
// The settings box the stage opens from its menu and its tools page: the
// user's own settings (automatic log-in, the remembered password, the local
// video window), the program's (log file, cache, recording edit), the
// audio and video input devices and the picture quality. OK writes them to
// the configuration file and the account store and tells the notify window
// which device and picture settings changed (WM_SETTINGS_CHANGED: 1
// quality, 2 frame rate, 3 audio device, 4 video device).

#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

#include "KRWindow.h"
#include "UserStore.h"

class CHyperlinkLabel;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;

class CDialogSettings : public QDialog {
    Q_OBJECT
public:
    explicit CDialogSettings(QWidget* parent = nullptr);
    ~CDialogSettings() override;

    // The web page for changing the password; without one the link is off.
    void SetPasswordUrl(const std::string& url) { m_strPasswordUrl = url; }
    void SetNotifyWnd(HWND wnd) { m_hNotifyWnd = wnd; }
    // The logged-in user whose account settings are edited (0: none).
    void SetUserId(uint32_t uid) { m_nUserId = uid; }
    // The device names instead of the machine's (tests).
    void SetDeviceLists(std::vector<std::string> audio, std::vector<std::string> video);

    // Fills the controls from the stored settings; done once, by the first
    // show when not called before.
    void InitDialog();

    // The controls, for the stage's tests.
    QLabel* PasswordState() const { return m_passwordState; }
    QPushButton* ForgetPasswordButton() const { return m_forgetPassword; }
    CHyperlinkLabel* PasswordLink() const { return m_passwordLink; }
    QCheckBox* AutoLoginBox() const { return m_autoLogin; }
    QSpinBox* MinutesSpin() const { return m_minutes; }
    QCheckBox* AlwaysShowBox() const { return m_alwaysShow; }
    QCheckBox* ClearCacheBox() const { return m_clearCache; }
    QCheckBox* SaveLogBox() const { return m_saveLog; }
    QCheckBox* RecordEditBox() const { return m_recordEdit; }
    QComboBox* AudioList() const { return m_audio; }
    QComboBox* VideoList() const { return m_video; }
    QSlider* QualitySlider() const { return m_quantSlider; }
    QSpinBox* QualitySpin() const { return m_quantSpin; }
    QRadioButton* FrameRateButton(int radio) const { return m_rates[radio]; }
    QPushButton* OkButton() const { return m_ok; }

public slots:
    void accept() override;

protected:
    void showEvent(QShowEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void OnForgetPassword();
    void OnAlwaysShow(bool on);

    QLabel* m_passwordState;
    QPushButton* m_forgetPassword;
    CHyperlinkLabel* m_passwordLink;
    QCheckBox* m_autoLogin;
    QSpinBox* m_minutes;
    QCheckBox* m_alwaysShow;
    QCheckBox* m_clearCache;
    QCheckBox* m_saveLog;
    QCheckBox* m_recordEdit;
    QComboBox* m_audio;
    QComboBox* m_video;
    QSlider* m_quantSlider;
    QSpinBox* m_quantSpin;
    QRadioButton* m_rates[4];
    QPushButton* m_ok;
    QPushButton* m_cancel;

    UserCfg m_cfg;
    bool m_bHasCfg = false;
    int m_nMinutes = 2;
    std::string m_strPasswordUrl;
    HWND m_hNotifyWnd = 0;
    uint32_t m_nUserId = 0;
    bool m_bInitDone = false;
    bool m_bListsGiven = false;
    std::vector<std::string> m_audioNames;
    std::vector<std::string> m_videoNames;
};
