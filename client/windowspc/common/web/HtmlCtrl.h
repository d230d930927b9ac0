#pragma once
// A page shown in place of a dialog's placeholder widget. "app:" links
// become OnAppCmd commands, clicked links can be handed to the parent
// window (WM_OPEN_URL; its answer, non-zero, keeps the page), and a page
// function can be called after each load.

#include <QString>
#include <string>
#include <vector>

#include "KRWindow.h"
#include "PageScript.h"
#include "WebBrowser2.h"

class CHtmlCtrl : public CWebBrowser2 {
    Q_OBJECT
public:
    explicit CHtmlCtrl(QWidget* parent = nullptr);

    // Takes the place of `placeholder` (a child of a dialog): its rectangle
    // widened by 2 pixels on each side, visible; the placeholder is deleted.
    // FALSE without a placeholder or parent.
    bool CreateFromStatic(QWidget* placeholder, bool forwardNav);
    void SetOnLoadCall(const std::string& function, const std::string& argument);
    // "res://name" pages are the program's compiled-in resources.
    void LoadFromResource(const QString& name);
    // Posts WM_HTML_MSG to the parent: the length in wParam, a heap copy of
    // the text in lParam (the receiver frees it). 0 when nobody takes it.
    int PostHtmlMsg(const std::string& text);

    // Calls a page function; a failure is shown in a box "JSCall Error:"
    // with its reason (once the page has answered).
    bool CallScript(const std::string& function, const std::vector<std::string>& args,
                    CPageScript::Callback done = nullptr);

protected:
    // The text after "app:" of a navigation that never happens.
    virtual void OnAppCmd(const QString& command) { (void)command; }

private:
    HWND ParentHwnd() const;

    bool m_bForwardNav = false;
    std::string m_strOnLoadFunc;
    std::string m_strOnLoadArg;
    CPageScript m_script;
};
