#pragma once
// The small "processing" window: a frameless, top-most 300 x 200 window
// showing the program's own page "html/tools/Process/Process.html" with a
// short text while the program works. It lives on the GUI thread (which
// never blocks); other threads change its text only by posting
// (SetMessageText, or WM_HTML_MSG with a heap text).
//
// The web panel dialog: a small window with the lesson object's resource
// page 1010, told when it is shown and before it is hidden.

#include <QDialog>
#include <functional>
#include <mutex>
#include <string>

#include "KRWindow.h"
#include "PageScript.h"

class CWebBrowser2;

class CDialogWebProcess : public krgui::KRWnd<QDialog> {
    Q_OBJECT
public:
    enum : unsigned { kTimerLoad = 1 };
    static constexpr int kWidth = 300, kHeight = 200;

    explicit CDialogWebProcess(QWidget* parent = nullptr);
    ~CDialogWebProcess() override;

    // The folder that holds "html/"; the program folder unless set.
    static void SetProgramFolder(const std::string& folder);
    static std::string PageFile();

    // Sizes, centres and shows the window; the page loads 100 ms later.
    bool Create();
    // Any thread. Stores the text; with `showNow` the page is loaded again
    // and shows it.
    void SetMessageText(const std::string& text, bool showNow);
    std::string MessageText() const;
    // The window told about Esc (WM_WEB_ESC_KEY); 0 for none.
    void SetEscNotifyWnd(HWND wnd) { m_hEscWnd = wnd; }

    CWebBrowser2* Browser() const { return m_pBrowser; }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnTimer(unsigned id) override;

protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    bool OnInput(QEvent* e);

    CWebBrowser2* m_pBrowser;
    CPageScript m_PageScript;
    mutable std::mutex m_textLock;
    std::string m_strMessage;
    HWND m_hEscWnd = 0;
};

class CDialogWebPanel : public krgui::KRWnd<QDialog> {
    Q_OBJECT
public:
    enum : unsigned { kTimerLoad = 1 };
    static constexpr int kWidth = 383, kHeight = 253;
    // The resource URL of a number (the lesson object's); set by the
    // application.
    using ResourceUrlLookup = std::function<std::string(int id)>;
    static void SetResourceUrlLookup(ResourceUrlLookup lookup);

    explicit CDialogWebPanel(QWidget* parent = nullptr);

    // Sizes and centres the window on its parent; the page loads 100 ms
    // later.
    bool Create();
    CWebBrowser2* Browser() const { return m_pBrowser; }
    CPageScript& GetPageScript() { return m_PageScript; }

    LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 0; }
    void OnTimer(unsigned id) override;
    void setVisible(bool visible) override;

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    CWebBrowser2* m_pBrowser;
    CPageScript m_PageScript;
};
