#pragma once
// The skinned login window: the user picks a remembered account or types a
// name and password, may have the password remembered and the account
// logged in automatically next time, and logs in against the web service.
// It also offers the register and forgotten-password pages and the log-in
// with another site's account. While a log-in runs, a progress bar and a
// progress text stand where the buttons were.
//
// A frameless dialog painted from "skin/default/login.png", its controls
// placed and cut by two layout tables. It lives on the GUI thread and has no
// modal loop of its own: the application shows it and waits for the result
// it reports (SetResultHandler). After a successful log-in it stays up with
// its buttons hidden until the application ends it; done() ends it.

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KRColorRef.h"
#include "KRWindow.h"
#include "KrWinApp.h"
#include "LoginDlgRules.h"
#include "UserStore.h"

class CAdImageStatic;
class CSkinButton;
class CGradientProgressBar;
class CPictureStatic;
class CVentrelInfoEducation;
struct MemberRecord;
class CHttpJsonReader;
class QComboBox;
class QLineEdit;

// Control ids.
enum : int {
    IDC_LOGIN_GUEST = 5006,
    IDC_LOGIN_REGISTER = 5007,
    IDC_LOGIN_FORGET = 5008,
    IDC_LOGIN_MIN = 5009,
    IDC_LOGIN_CLOSE = 5010,
    IDC_LOGIN_OK = 5011,
    IDC_LOGIN_AD = 5012,
    IDC_LOGIN_PASSWORD = 5014,
    IDC_LOGIN_REMEMBER = 5015,
    IDC_LOGIN_AUTO = 5016,
    IDC_LOGIN_PORTRAIT = 5017,
    IDC_LOGIN_ACCOUNT = 5018,
    IDC_LOGIN_PROGRESS = 5019,
    IDC_LOGIN_PROGRESS_TEXT = 5020,
    IDC_LOGIN_QQ = 5021,
    IDC_LOGIN_SINA = 5022,
    IDC_LOGIN_RENREN = 5023,
};

class CDialogLogin : public krgui::KRWnd<QDialog>, public CLoginDlgIFace {
public:
    enum : unsigned {
        kTimerLogin = 1,     // runs the log-in 100 ms after the button
        kTimerGuest = 2,     // the guest entry
        kTimerRestore = 3,   // buttons back 2.5 s after a failure
        kTimerProgress = 4,  // moves the bar every 50 ms
    };
    static constexpr int kMaxFailures = 3;
    static constexpr int kPasswordChars = 47;
    static constexpr int kNameChars = 255;
    // The frame of the field with the keyboard focus.
    static constexpr QRgb kFocusArgb = 0xff2f6fb5u;

    explicit CDialogLogin(QWidget* parent = nullptr);
    ~CDialogLogin() override;

    // The log-in flow's side (see CLoginDlgIFace).
    QDialog* GetDialog() override { return this; }
    void SetKind(uint8_t kind) override { m_byKind = kind; }
    uint8_t GetKind() const { return m_byKind; }
    // Also takes the log-in record and the web reader from the lesson object,
    // which is the lesson client's.
    void SetVentrel(CVentrelInfoBase* ventrel) override;
    // Tables of kLoginDlgRects entries; a null table keeps the current one.
    void SetLayout(const LoginDlgRect* source, const LoginDlgRect* position);
    void SetLinkColor(uint32_t argb) { m_linkArgb = argb; }
    uint32_t GetLinkColor() const { return m_linkArgb; }
    // "host[:port]" of the lesson object's web service; empty without one.
    std::string WebServer() const;
    void SetEditColors(COLORREF brush, COLORREF text);
    // The folder that holds "skin/"; the program folder unless set. Read
    // when the window is made.
    void SetProgramPath(const std::string& folder) { m_strProgramPath = folder; }

    // Lays the controls out, skins them and fills the account list (the
    // window's initialisation). False without a skin picture.
    bool CreateDlg() override;

    // The text another site's log-in page delivered. Taken only while the
    // application's page dialog for it is open; empty texts are ignored.
    void SetExternalLoginText(const std::string& text) override;
    bool IsExternalLoginOpen() const { return m_bExternalOpen; }
    bool HasExternalLoginText() const { return !m_strExternalText.empty(); }

    // The automatic log-ins: the last account when it remembers its password
    // and logs in automatically; the named account (any case) when it
    // remembers a non-empty password. TRUE and *result 1 when logged in.
    bool AutoLoginLast(int* result) override;
    bool AutoLoginNamed(int* result, const char* name) override;
    // Logs one account in; with `save` the account and its settings are
    // remembered. On failure the result text becomes the progress text.
    bool LoginWithRecord(LocalUserRecord* record, bool save);

    void SetProgressText(const char* text);
    void StartProgress(int steps);
    void StopProgressThread();
    void RestoreButtons();

    // The log-in button (and Enter).
    void OnLoginClicked();

    // Controls.
    CSkinButton* Button(int id) const;
    QComboBox* AccountBox() const { return m_pAccount; }
    QLineEdit* PasswordEdit() const { return m_pPassword; }
    CGradientProgressBar* ProgressBar() const { return m_pProgress; }
    CPictureStatic* Portrait() const { return m_pPortrait; }
    CAdImageStatic* AdControl() const { return m_pAd; }
    // Hands the ad list of `position` to the advertisement and starts it.
    bool ShowAdList(int position);
    const QImage& SkinPicture() const { return m_skin; }
    QString ProgressText() const;
    int FailureCount() const { return m_nFailures; }
    int ProgressStep() const { return m_nProgressStep; }
    const std::vector<LocalUserRecord>& Accounts() const { return m_accounts; }
    // The frame drawn round a field (and, with the focus, marked).
    QRect FieldFrame(const QWidget* field) const;

    LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 0; }
    void OnTimer(unsigned id) override;
    // Ends the dialog (also "show" and the shut-down); a running log-in's
    // result is then dropped.
    void done(int result) override;
    bool IsEnded() const { return m_bEnded; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    // The application-wide focus signal reaches the dialog only while all of
    // it exists: it also fires while the base widget is being destroyed.
    QMetaObject::Connection m_focusWatch;
    void MakeControls();
    void PlaceControls();
    void ApplyEditColors();
    void FillAccounts();
    void ShowAccount(int index, bool fillPassword);
    void ShowPortrait(const LocalUserRecord* account);
    void OnAccountSelected(int comboIndex);
    void OnAccountEdited(const QString& text);
    void OnCheckClicked(int id);
    void OnCloseClicked();
    void OnExternalClicked(int id);
    void OnGuestClicked();
    void RunLogin();
    void RunGuest();
    void Report(int result);
    // After a nested wait: true when the dialog has ended meanwhile (then
    // touch nothing more of it).
    bool EndBusy();
    void ShowBox(const char* text);
    void SetChecks(const LoginChecks& s);
    LoginChecks Checks() const;
    void InsertTypedName();
    // The keyboard focus in the account field, or in the password field
    // when an account is filled in.
    void FocusFirstField();

    uint8_t m_byKind = 3;
    CVentrelInfoEducation* m_pVentrel = nullptr;
    MemberRecord* m_pLoginMember = nullptr;
    CHttpJsonReader* m_pHttpJsonReader = nullptr;
    LoginLayoutTable m_source;
    LoginLayoutTable m_position;
    std::vector<QRect> m_sourceRects;  // the tables' source rectangles, borrowed by the buttons
    uint32_t m_linkArgb = 0xffc4c4c4u;
    COLORREF m_brushColor = KRRGB(255, 255, 255);
    COLORREF m_textColor = 0x686767;
    std::string m_strProgramPath;
    QImage m_skin;

    std::map<int, CSkinButton*> m_buttons;
    QComboBox* m_pAccount = nullptr;
    QLineEdit* m_pPassword = nullptr;
    CGradientProgressBar* m_pProgress = nullptr;
    CPictureStatic* m_pPortrait = nullptr;
    CAdImageStatic* m_pAd = nullptr;

    std::vector<LocalUserRecord> m_accounts;
    int m_nFailures = 0;
    int m_nProgressStep = 0;
    bool m_bBackspace = false;
    bool m_bRememberForAuto = false;
    // False without a secret service: the remember boxes stay off.
    bool m_bCanRemember = true;
    bool m_bGuestWasShown = false;
    bool m_bEnded = false;
    bool m_bExternalOpen = false;
    std::string m_strExternalText;
    std::string m_strWantedName;      // a web page's account, shown when the window comes
    std::string m_strLastError;       // why the last log-in failed
    std::string m_strAutoLoginError;  // why the automatic log-in failed, shown in the window
    int m_nBusy = 0;          // nested waits (a log-in, another site's page) running
    int m_nPendingDone = -1;  // an end asked for during such a wait
};

// The lesson client's settings of the dialog: its layout tables, link and
// edit colours before the window is made, and after it the hidden guest
// entry, the progress text's colour and its own register and
// forgotten-password pages on the web server.
void OstrelPrepareLoginDlgLayout(CDialogLogin* dlg);
void OstrelLoginDlgCreated(CDialogLogin* dlg);
