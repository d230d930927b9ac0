/*
 * Puts two kinds of web view behind the one panel interface and hands them out through a factory.
 * In a browser panel, Navigate starts a load, the document-complete signal gives the page to the
 * script bridge, and script calls can go out from then until the document is dropped. The chat
 * window gets its address at construction and uses the bridge that its dialog owns. Both hold
 * their widget in a QPointer, which turns null if the Qt parent deletes the widget first.
 */
#include "StagePanel.h"

#include <QPointer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

#include "DialogSimplWeb2.h"
#include "WebBrowser2.h"

namespace {

// An empty `done` stays an empty callback instead of becoming a wrapper that would call nothing
// and throw.
CPageScript::Callback Adapt(CStagePanel::Done done) {
    if (!done) return nullptr;
    return [done = std::move(done)](bool ok, const QVariant&) { done(ok); };
}

class BrowserPanel : public CStagePanel {
public:
    explicit BrowserPanel(QWidget* parent) : m_view(new CWebBrowser2(parent)) {
        // The view is the context object of each connection and is deleted in the destructor, so
        // no lambda outlives the panel it captures.
        QObject::connect(m_view, &CWebBrowser2::documentComplete, m_view, [this](const QUrl& url) {
            // Only the panel's own document counts, never "about:blank".
            if (!IsTopDocumentComplete(url.toString(), nullptr)) return;
            // The bridge takes the page before the listener is told, since the listener may call
            // into the page at once.
            m_script.SetDocument(m_view->Page());
            if (onDocumentComplete) onDocumentComplete();
        });
        // A page asked for while the blank page is still on its way is
        // loaded after it: the engine may finish the blank one last and drop
        // the other, and the panel would never report in.
        QObject::connect(m_view->page(), &QWebEnginePage::loadingChanged, m_view, [this](const QWebEngineLoadingInfo& i) {
            // Only the end of the blank page's load counts here, whether it succeeded, failed or
            // was stopped.
            if (!m_blankPending || i.status() == QWebEngineLoadingInfo::LoadStartedStatus ||
                i.url() != QUrl(QStringLiteral("about:blank")))
                return;
            // Cleared before Navigate runs, which would otherwise just store the address again and
            // load nothing.
            m_blankPending = false;
            if (!m_next.empty()) {
                // A copy of its own is needed, because Navigate empties m_next before it uses the
                // address passed by reference.
                const std::string next = std::move(m_next);
                m_next.clear();
                Navigate(next);
            }
        });
        // The member list's iframe holds links too.
        m_view->Page()->SetFrameLinksReported(true);
        QObject::connect(m_view->Page(), &CKrWebPage::linkClicked, m_view, [this](const QUrl& url, bool* cancel) {
            // Without a listener `*cancel` keeps the value the page gave it.
            if (onLinkClicked) *cancel = onLinkClicked(url.toString().toStdString());
        });
    }
    ~BrowserPanel() override {
        // The bridge lets go of the page while the view, and the page with it, still exists.
        m_script.Detach();
        delete m_view.data();
    }
    QWidget* Widget() override { return m_view.data(); }
    void Navigate(const std::string& url) override {
        if (!m_view) return;
        const bool blank = url == "about:blank";
        if (m_blankPending && !blank) {
            // Only the latest address waits; an earlier one still waiting is replaced.
            m_next = url;
            return;
        }
        m_blankPending = blank;
        // A request that goes through cancels the waiting one, so asking for the blank page again
        // also drops the page that was to follow it.
        m_next.clear();
        m_view->Navigate(QString::fromStdString(url));
    }
    bool HasDocument() const override { return m_script.HasDocument(); }
    bool Call(const std::string& function, const std::vector<std::string>& args, Done done) override {
        return m_script.CallScript(function, args, Adapt(std::move(done)));
    }
    bool CallForResult(const std::string& function, const std::vector<std::string>& args, Result done) override {
        return m_script.CallScript(function, args, std::move(done));
    }
    bool DispMsgVBArray(std::list<ChatLine*>& lines, Done done) override {
        return m_script.DispMsgVBArray(lines, Adapt(std::move(done)));
    }
    void DropDocument() override { m_script.Detach(); }

private:
    QPointer<CWebBrowser2> m_view;
    CPageScript m_script;
    bool m_blankPending = false;
    std::string m_next;
};

class ChatWindow : public CStagePanel {
public:
    ChatWindow(QWidget* parent, const std::string& url) : m_dlg(new CDialogSimplWeb2(6, parent)) {
        m_dlg->SetPage(0, 0, "消息框", url.c_str(), false);
        m_dlg->SetShowAfterLoad(true, nullptr);
        m_dlg->SetStayHidden(true);
        m_dlg->Create();
    }
    ~ChatWindow() override { delete m_dlg.data(); }
    QWidget* Widget() override { return m_dlg.data(); }
    // The page is fixed at construction, so later requests are ignored.
    void Navigate(const std::string&) override {}
    bool HasDocument() const override { return m_dlg && m_dlg->GetPageScript().HasDocument(); }
    bool Call(const std::string& function, const std::vector<std::string>& args, Done done) override {
        // Once the dialog is gone this returns false and `done` is not called.
        return m_dlg && m_dlg->GetPageScript().CallScript(function, args, Adapt(std::move(done)));
    }
    bool DispMsgVBArray(std::list<ChatLine*>& lines, Done done) override {
        // The caller gives up the lines in every case, so with no dialog left to take them they
        // are freed here, or they would leak.
        if (!m_dlg) {
            for (ChatLine* l : lines) delete l;
            lines.clear();
            return false;
        }
        return m_dlg->GetPageScript().DispMsgVBArray(lines, Adapt(std::move(done)));
    }

private:
    QPointer<CDialogSimplWeb2> m_dlg;
};

class ProgramFactory : public CStagePanelFactory {
public:
    // The control id makes no difference: each panel is the same kind of browser view.
    std::unique_ptr<CStagePanel> NewPanel(QWidget* parent, int) override {
        return std::make_unique<BrowserPanel>(parent);
    }
    std::unique_ptr<CStagePanel> NewChatWindow(QWidget* parent, const std::string& url) override {
        return std::make_unique<ChatWindow>(parent, url);
    }
};

}  // namespace

// Built at the first call and shared by all callers, who must not delete it.
CStagePanelFactory& ProgramStagePanelFactory() {
    static ProgramFactory factory;
    return factory;
}
