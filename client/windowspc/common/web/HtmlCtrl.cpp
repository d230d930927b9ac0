/*
 * Connects a browser control to the window around it: page signals become OnAppCmd calls, messages
 * to the parent window or a page function call after a load. The parent is looked up at each use,
 * so the move made by CreateFromStatic takes effect at once.
 */
#include "HtmlCtrl.h"

#include <QMessageBox>
#include <QUrl>
#include <QWidget>
#include <cstring>

#include "KRWndMessages.h"

CHtmlCtrl::CHtmlCtrl(QWidget* parent) : CWebBrowser2(parent) {
    m_script.SetDocument(page());
    connect(Page(), &CKrWebPage::appCommand, this, [this](const QString& c) { OnAppCmd(c); });
    connect(Page(), &CKrWebPage::linkClicked, this, [this](const QUrl& url, bool* cancel) {
        const HWND parent = ParentHwnd();
        // Leaves *cancel as the sender set it.
        if (!m_bForwardNav || !parent) return;
        const std::string text = url.toString().toStdString();
        // The parent reads the URL during the send; it stays ours.
        *cancel = krgui::SendMessage(parent, WM_OPEN_URL, 0, reinterpret_cast<LPARAM>(text.c_str())) != 0;
    });
    connect(this, &CWebBrowser2::documentComplete, this, [this](const QUrl&) {
        if (!m_strOnLoadFunc.empty()) CallScript(m_strOnLoadFunc, {m_strOnLoadArg});
        show();
    });
}

bool CHtmlCtrl::CreateFromStatic(QWidget* placeholder, bool forwardNav) {
    if (!placeholder || !placeholder->parentWidget()) return false;
    m_bForwardNav = forwardNav;
    setParent(placeholder->parentWidget());
    // A placeholder at (10, 10) of 100 x 20 becomes (8, 8) of 104 x 24. Everything needed is read
    // before the placeholder is deleted.
    setGeometry(placeholder->geometry().adjusted(-2, -2, 2, 2));
    setObjectName(placeholder->objectName());
    delete placeholder;
    // Needed because setParent hides a widget.
    show();
    return true;
}

void CHtmlCtrl::SetOnLoadCall(const std::string& function, const std::string& argument) {
    m_strOnLoadFunc = function;
    m_strOnLoadArg = argument;
}

void CHtmlCtrl::LoadFromResource(const QString& name) {
    Navigate(QStringLiteral("qrc:/") + name);
}

// A parent that is not a KRWndBase counts as none and gives 0.
HWND CHtmlCtrl::ParentHwnd() const {
    auto* wnd = dynamic_cast<krgui::KRWndBase*>(parentWidget());
    return wnd ? wnd->GetSafeHwnd() : 0;
}

int CHtmlCtrl::PostHtmlMsg(const std::string& text) {
    const HWND parent = ParentHwnd();
    if (!parent) return 0;
    char* copy = krgui::NewHeapText(text.c_str());
    const int r = krgui::PostMessage(parent, WM_HTML_MSG, text.size(), reinterpret_cast<LPARAM>(copy),
                                     krgui::FreeHeapText);
    // A refused post leaves the copy with us; an accepted one no longer belongs here. The wParam
    // is a length in bytes, not characters.
    if (!r) krgui::FreeHeapText(reinterpret_cast<LPARAM>(copy));
    return r;
}

// The return value only tells whether the call was started. On failure `done` runs after the user
// has dismissed the box.
bool CHtmlCtrl::CallScript(const std::string& function, const std::vector<std::string>& args,
                           CPageScript::Callback done) {
    QPointer<CHtmlCtrl> self(this);
    return m_script.CallScript(function, args, [self, done, function](bool ok, const QVariant& v) {
        if (!ok && self) {
            QMessageBox box(self);
            // The reason can contain text from the page, which must not be rendered as markup.
            box.setTextFormat(Qt::PlainText);
            box.setText(QString::fromStdString(self->m_script.m_strError + "\nInvoke " + function));
            box.exec();
        }
        if (done) done(ok, v);
    });
}
