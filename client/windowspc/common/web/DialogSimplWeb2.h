#pragma once
// The pop-up web-page dialog: one page in a browser view that fills the
// client area. It sizes and shows itself around its page, obeys the page's
// "app:" commands (move, size, close, a result), asks the page before it
// closes and tells its owner what the page says.
//
// Window kinds: 1 fixed-size dialog with title and close button, 2 the same
// as a tool window, 3 resizable with minimise and maximise, 4 resizable tool
// window, 5 frameless, 6 a child widget inside the parent (closing hides
// it). The given size is the client size.
//
// Runs modally with DoModal (a nested event loop on the GUI thread) or
// without a loop of its own (Create, then show): either way the end is
// reported with QDialog::finished(result). Nothing here waits for a page: a
// modal run asked for inside a page callback starts after the callback has
// returned and the call answers 0 at once.

#include <QDialog>
#include <QPointer>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KRWindow.h"
#include "PageScript.h"

class CWebBrowser2;
class QEventLoop;

class CDialogSimplWeb2 : public krgui::KRWnd<QDialog> {
    Q_OBJECT
public:
    // Timer ids and their periods (ms); the real ones by default.
    enum : unsigned {
        kTimerAutoClose = 200,
        kTimerShow = 201,
        kTimerHide = 202,
        kTimerNavigate = 203,
        kTimerDirectEntry = 204,
    };
    struct Periods {
        int showMs = 20000;        // shown anyway when the page never loads
        int navigateMs = 20;       // from initialisation to navigation
        int directEntryMs = 1500;  // from SetDirectEntry to the report
        int loadedShowMs = 10;     // from the load to the show
        int closeAnswerMs = 3000;  // how long the close script may take to answer
    };

    // The lParam of WM_CALL_JS_FUNC: the function and its argument, freed by
    // the dialog (or by the layer when the dialog has gone).
    struct ScriptCall {
        std::string name;
        std::string argument;
        bool hasArgument = false;
    };

    CDialogSimplWeb2(int style, QWidget* parent);
    ~CDialogSimplWeb2() override;

    void SetPage(int width, int height, const char* title, const char* url, bool noCache);
    void SetOffset(int dx, int dy);
    // A pair with a non-positive member is ignored.
    void SetTrackSize(int minWidth, int minHeight, int maxWidth, int maxHeight);
    void SetShowAfterLoad(bool showAfterLoad, const char* loadedMsg);
    void SetStayHidden(bool stayHidden);
    void SetTopMost(bool topMost);
    void SetAutoClose(int seconds);
    void SetAllowClose(bool allowClose);
    // `function` is called with `argument` once the page has loaded; with
    // `modal`, its integer result becomes the dialog's result.
    void SetLoadScript(const char* function, const char* argument, bool modal);
    // The page function asked before closing (its answer "cancel" keeps the
    // dialog); null for none.
    void SetCloseScript(const char* function);
    void SetEnterScript(const char* function);
    void SetEscScript(const char* function);
    // Timer 201 (show) or 202 (hide) after `delayMs`.
    void SetShowTimer(bool show, int delayMs);
    // A pending direct entry reported to the owner after its timer: type 1
    // live, any other type a lesson's recording.
    void SetDirectEntry(int type, unsigned coursesId, unsigned lessonId);
    void SetPeriods(const Periods& periods) { m_periods = periods; }

    // Calls `function` (with `argument` unless null) in the dialog's page:
    // sent (GUI thread) or posted (any thread) as WM_CALL_JS_FUNC. False when
    // the dialog is gone.
    // A posted call's record (wParam 1) belongs to the dialog; a sent one's
    // (wParam 0) stays the sender's.
    static bool PostScriptCall(CDialogSimplWeb2* dlg, const char* function, const char* argument, bool send);
    static bool PostScriptCall(HWND dlg, const char* function, const char* argument, bool send);
    CPageScript& GetPageScript() { return m_PageScript; }
    // Posts WM_HTML_MSG with a heap copy of `text` to the parent window;
    // without one the text goes to the application's OnHtmlMsg (when the
    // parent has gone it is dropped).
    void SendToOwner(const std::string& text);

    // Initialises the window (kind, size, timers, navigation) without a loop
    // of its own; the caller shows it.
    bool Create();
    // The modal run: its result. Inside a page callback it answers 0 at once
    // and a copy of this dialog runs as soon as the callback has returned.
    int DoModal();

    CWebBrowser2* Browser() const { return m_pBrowser; }
    int ModalResult() const { return m_nModalResult; }
    bool IsLoaded() const { return m_bLoaded; }
    // Whether its modal run is going on.
    bool InModalRun() const { return m_pLoop != nullptr; }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnTimer(unsigned id) override;
    void setVisible(bool visible) override;
    // Ends the dialog with `result` (the modal loop, or the modeless run).
    void done(int result) override;

protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void OnInitDialog();
    void ApplySize(int width, int height);
    void OnDocumentComplete();
    void OnAppCommand(const QString& command);
    void OnClose();
    void FinishClose();
    void OnOK();
    void OnCancel();
    bool OnKey(QEvent* e);
    void CopySettingsFrom(const CDialogSimplWeb2& other);
    HWND ParentHwnd() const;

public:
    // The members the owners set (and a deferred modal run copies).
    int m_nModalResult = 0;
    bool m_bLoaded = false;
    bool m_bAllowClose = true;
    QPointer<QWidget> m_pParent;
    CPageScript m_PageScript;
    bool m_bMayShow = true;
    std::unique_ptr<std::pair<int, int>> m_pMinTrack, m_pMaxTrack;
    int m_byStyle;
    int m_nWidth = 380, m_nHeight = 280;
    int m_nOffsetX = 0, m_nOffsetY = 0;
    std::string m_pszTitle = "窗口";
    std::string m_pszUrl;
    bool m_bNoCache = false;
    int m_nAutoCloseSec = 0;
    bool m_bChild = false;
    bool m_bShowAfterLoad = false;
    std::string m_pszLoadedMsg;
    bool m_bStayHidden = false;
    bool m_bTopMost = false;
    bool m_bModalScript = false;
    std::string m_strLoadScript, m_strLoadArg, m_strCloseScript, m_strEnterScript, m_strEscScript;
    int m_nDirectEntry = 0;
    int m_nDirectType = 0;
    unsigned m_uDirectCoursesId = 0, m_uDirectLessonId = 0;

private:
    CWebBrowser2* m_pBrowser;
    Periods m_periods;
    bool m_bHadParent = false;
    bool m_bInitialised = false;
    bool m_bEnded = false;
    QEventLoop* m_pLoop = nullptr;
    // A close waiting for the close script's answer; its number tells a
    // late answer from the current one.
    unsigned m_closeAsk = 0;
    bool m_bClosePending = false;
    // Script calls that came before the page had loaded, made once it has.
    std::vector<ScriptCall> m_pendingCalls;
};
