#pragma once
// The browser view of every HTML panel and web dialog, over Qt WebEngine.
// All views share one profile: one injected script (`window.external` and
// the VBArray stand-in), no cache, and the "app" scheme handler.
//
// Only allowed pages reach the program: pages of the allowed origins and
// file pages under the program's html folder. Their `window.external` calls
// go to the application's CExternalDispatch and their "app:" navigations
// become commands; any other page's calls are logged and answered with
// undefined. Who calls is what the engine reports for the calling frame,
// never what the page's script says: a foreign frame inside an allowed page
// is refused like a foreign page. Script alert and confirm become the
// application's plain message boxes.
//
// While the GUI thread is inside a page callback (a `window.external` call,
// an alert, a confirm) no engine work completes, so whatever such a call
// starts that needs a page must run after it returns (IsInPageCallback).

#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QWebEngineProfile;

// Registers the "app" scheme; call it before the application object is made.
void KRRegisterAppScheme();
// The profile every view shares (made on first use, GUI thread).
QWebEngineProfile* KRWebProfile();

// Origins ("http://host:port") allowed to reach the program, and the
// program's html folder; set by the application.
void KRSetAllowedOrigins(const std::vector<std::string>& origins);
void KRSetHtmlFolder(const std::string& folder);
// The program's own page shown in place of a page that could not be loaded
// (the engine's error pages are off): the reason in Chinese and a retry
// button that loads `failed` again. `domain` and `code` are the engine's
// (QWebEngineLoadingInfo); an HTTP status comes as its code.
QString KRLoadErrorText(int domain, int code);
QUrl KRLoadErrorPage(const QUrl& failed, const QString& reason);
bool KRIsLoadErrorPage(const QUrl& url);
// Whether a frame of origin `origin` showing `pageUrl` may call the program.
bool KRIsAllowedPage(const QUrl& origin, const QUrl& pageUrl);
// True while the GUI thread is inside a page's synchronous callback.
bool IsInPageCallback();
// While a `window.external` call is served: the calling page and the origin
// of the calling frame; else null and an empty URL.
QWebEnginePage* KRCallerPage();
QUrl KRCallerOrigin();

// The program's page: answers the host questions of the views.
class CKrWebPage : public QWebEnginePage {
    Q_OBJECT
public:
    explicit CKrWebPage(QObject* parent = nullptr);
    // Links clicked inside the page's frames are reported too.
    void SetFrameLinksReported(bool on) { m_bFrameLinks = on; }

signals:
    // An "app:" navigation that an allowed page's main frame started: the
    // decoded text after "app:", delivered after the engine's callback
    // returns. The navigation itself never happens.
    void appCommand(const QString& command);
    // A link clicked in the main frame (or in any of its frames once
    // SetFrameLinksReported); set `cancel` to keep the page.
    void linkClicked(const QUrl& url, bool* cancel);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                          QString* result) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                  const QString& sourceID) override;

private:
    friend class CKrAppNavigationWatch;
    // An "app:" request of this page with the origin that started it.
    void OnAppRequest(const QUrl& url, const QUrl& initiator, bool mainFrame);

    // The keys handed to documents of allowed frames, with the frame's
    // origin and the page's address as the engine reported them; the
    // oldest go first.
    struct KeyedCaller {
        QString key;
        QUrl origin;
        QUrl page;
    };
    std::deque<KeyedCaller> m_keys;
    bool m_bFrameLinks = false;
};

class CWebBrowser2 : public QWebEngineView {
    Q_OBJECT
public:
    explicit CWebBrowser2(QWidget* parent = nullptr);

    CKrWebPage* Page() const { return m_page; }
    // Flag 4: no cache (the request says "Cache-Control: no-cache").
    enum { navNoReadFromCache = 4 };
    void Navigate(const QString& url, int flags = 0);
    // Sees every key and mouse press of the page before it does (after the
    // reserved keys); true swallows the event.
    using InputFilter = std::function<bool(QEvent* e)>;
    void SetInputFilter(InputFilter filter) { m_inputFilter = std::move(filter); }

signals:
    // A successful load of the main frame (never "about:blank"'s failures
    // nor a cancelled navigation). A page that fails is replaced by the
    // program's error page, whose load counts as complete.
    void documentComplete(const QUrl& url);
    // A main-frame load failed: `reason` is the text the error page shows.
    void loadFailed(const QUrl& url, const QString& reason);

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    CKrWebPage* m_page;
    InputFilter m_inputFilter;
};
