#include "WebBrowser2.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <mutex>
#include <set>

#include "ExternalDispatch.h"
#include "KRLog.h"
#include "KrWinApp.h"
#include "KRPlatform.h"

namespace {

// The prompt text that marks a `window.external` call; the call itself is
// the prompt's default value, a JSON array [name, arguments ...].
const QString kMarker = QStringLiteral("\x01kr-external\x01");
// The prompt that asks for a document's key.
const QString kKeyMarker = kMarker + QStringLiteral("key");
// Keys kept per page: documents still being left are far fewer.
constexpr size_t kMaxKeys = 64;

std::mutex g_allowLock;
std::set<std::string> g_origins;
QString g_htmlFolder;
int g_inCallback = 0;

struct CallbackMark {
    CallbackMark() { ++g_inCallback; }
    ~CallbackMark() { --g_inCallback; }
};

// The page and frame origin of the window.external call being served.
QWebEnginePage* g_callerPage = nullptr;
QUrl g_callerOrigin;

struct CallerMark {
    CallerMark(QWebEnginePage* page, const QUrl& origin) : savedPage(g_callerPage), savedOrigin(g_callerOrigin) {
        g_callerPage = page;
        g_callerOrigin = origin;
    }
    ~CallerMark() {
        g_callerPage = savedPage;
        g_callerOrigin = savedOrigin;
    }
    QWebEnginePage* savedPage;
    QUrl savedOrigin;
};

// Defines window.external (in every frame, before any page script) and
// the VBArray stand-in. Arguments the engine cannot put into JSON become
// objects, which the program drops.
//
// Everything the bridge calls is taken here, before the page's own scripts
// run, and a call is put together from plain values only: a page that
// replaces JSON, prompt, console or the prototypes changes nothing in what
// the program receives. The program tells where a call comes from by what
// the engine reports for the calling frame, never by what this script says.
// While a frame is left, prompt() is blocked and calls go out as console
// lines, which carry no frame; they carry instead the key the program gave
// this document at its creation (only frames of allowed pages get one).
const char kInjected[] = R"JS(
(function () {
  var M = '\u0001kr-external\u0001';
  var bind = Function.prototype.bind;
  var ask = bind.call(window.prompt, window);
  var say = bind.call(console.log, console);
  var listen = bind.call(window.addEventListener, window);
  var json = JSON.stringify, parse = JSON.parse, finite = isFinite;
  var key = ask(M + 'key', '');
  if (typeof key !== 'string') key = '-';
  var leaving = false;
  function arg(a) {
    if (a === null || typeof a === 'string' || typeof a === 'boolean') return json(a);
    if (typeof a === 'number' && finite(a)) return json(a);
    return '{}';
  }
  function call(name, args) {
    var text = '[' + json(name);
    for (var i = 0; i < args.length; i++) text += ',' + arg(args[i]);
    text += ']';
    if (leaving) { say(M + key + ' ' + text); return undefined; }
    var r = ask(M, text);
    if (typeof r !== 'string') return undefined;
    try { return parse(r).r; } catch (e) { return undefined; }
  }
  var ext = {
    CB_SendTextMessage: function () { return call('CB_SendTextMessage', arguments); },
    CB_Notify: function () { return call('CB_Notify', arguments); },
    CB_Common: function () { return call('CB_Common', arguments); }
  };
  Object.freeze(ext);
  Object.defineProperty(window, 'external', { value: ext, writable: false, configurable: false });
  function leave(e) { if (e.isTrusted) leaving = true; }
  listen('pagehide', leave, true);
  listen('unload', leave, true);
  if (typeof window.VBArray === 'undefined') {
    var VB = function (rows) { this._rows = rows || []; };
    VB.prototype.getItem = function (i, j) { return this._rows[i][j]; };
    VB.prototype.lbound = function () { return 0; };
    VB.prototype.ubound = function (d) {
      if (d === 2) return this._rows.length ? this._rows[0].length - 1 : -1;
      return this._rows.length - 1;
    };
    VB.prototype.dimensions = function () { return 2; };
    VB.prototype.toArray = function () {
      var out = [], cols = this._rows.length ? this._rows[0].length : 0;
      for (var j = 0; j < cols; j++)
        for (var i = 0; i < this._rows.length; i++) out.push(this._rows[i][j]);
      return out;
    };
    window.VBArray = VB;
  }
})();
)JS";

bool IsAppUrl(const QUrl& u) {
    return u.scheme().compare(QLatin1String("app"), Qt::CaseInsensitive) == 0;
}

// "app:" URLs never load. An aborted request leaves the page as it was
// (a denied one would show an error page in its place).
class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        job->fail(QWebEngineUrlRequestJob::RequestAborted);
    }
};

QString OriginOf(const QUrl& u);

// The program's local pages may load from the allowed servers only.
class LocalPageInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QUrl req = info.requestUrl();
        // "app:" goes on to the page's own check and then to the handler that aborts it.
        if (!info.firstPartyUrl().isLocalFile() || req.isLocalFile() || IsAppUrl(req)) return;
        if (KRIsAllowedPage(req, req)) return;
        KRLOG("CKrWebPage", 1, "a local page's request refused: %s\n", req.toString().toUtf8().constData());
        info.block(true);
    }
};

QString OriginOf(const QUrl& u) {
    const QString scheme = u.scheme().toLower();
    int port = u.port();
    if (port < 0) port = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    return scheme + QStringLiteral("://") + u.host().toLower() + QStringLiteral(":") + QString::number(port);
}

bool IsUnderHtmlFolder(const QUrl& page) {
    std::lock_guard<std::mutex> lk(g_allowLock);
    if (g_htmlFolder.isEmpty() || !page.isLocalFile()) return false;
    const QString file = QFileInfo(page.toLocalFile()).canonicalFilePath();
    return !file.isEmpty() && file.startsWith(g_htmlFolder + QLatin1Char('/'));
}

// The answer a script gets back from a served call.
QString Answer(const QJsonValue& v) {
    QJsonObject o;
    o.insert(QStringLiteral("r"), v);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Decodes and serves one call; false when the text is no call.
bool ServeCall(const QString& text, QJsonValue* answer) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().isEmpty() ||
        !doc.array().at(0).isString())
        return false;
    QJsonArray args = doc.array();
    const int id = CExternalDispatch::GetIDOfName(args.at(0).toString().toStdString());
    args.removeFirst();
    CExternalDispatch* ext = g_pKrApp ? g_pKrApp->GetExternal() : nullptr;
    if (id < 0 || !ext) {
        *answer = QJsonValue(QJsonValue::Undefined);
        return true;
    }
    *answer = ext->Invoke(id, args);
    return true;
}

}  // namespace

void KRRegisterAppScheme() {
    static bool done = false;
    if (done) return;
    done = true;
    QWebEngineUrlScheme scheme("app");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QWebEngineProfile* KRWebProfile() {
    static QWebEngineProfile* profile = nullptr;
    if (!profile) {
        profile =
            new QWebEngineProfile(QCoreApplication::instance());  // off the record: nothing kept on disk
        profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile->installUrlSchemeHandler("app", new AppSchemeHandler(profile));
        QWebEngineScript script;
        script.setName(QStringLiteral("kr-external"));
        script.setSourceCode(QString::fromUtf8(kInjected));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(true);
        profile->scripts()->insert(script);
        profile->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
        // A page that cannot load gets the program's own page, never the
        // engine's (English) one.
        profile->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
        // The hosts show no page icon; fetching one only adds requests to the web servers.
        profile->settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
        profile->setUrlRequestInterceptor(new LocalPageInterceptor(profile));
    }
    return profile;
}

void KRSetAllowedOrigins(const std::vector<std::string>& origins) {
    std::lock_guard<std::mutex> lk(g_allowLock);
    g_origins.clear();
    for (const auto& o : origins) g_origins.insert(OriginOf(QUrl(QString::fromStdString(o))).toStdString());
}

void KRSetHtmlFolder(const std::string& folder) {
    const QString canon = QFileInfo(QString::fromStdString(folder)).canonicalFilePath();
    std::lock_guard<std::mutex> lk(g_allowLock);
    g_htmlFolder = canon;
}

QString KRLoadErrorText(int domain, int code) {
    switch (domain) {
        case QWebEngineLoadingInfo::HttpStatusCodeDomain:
            return QStringLiteral("服务器返回了错误（HTTP %1），页面没有打开。").arg(code);
        case QWebEngineLoadingInfo::CertificateErrorDomain:
            return QStringLiteral("服务器的证书无效，为了安全，页面没有打开。");
        case QWebEngineLoadingInfo::DnsErrorDomain:
            return QStringLiteral("找不到服务器，请检查网络设置后重试。");
        case QWebEngineLoadingInfo::ConnectionErrorDomain:
        case QWebEngineLoadingInfo::HttpErrorDomain:
            return QStringLiteral("无法连接到服务器，请检查网络后重试。");
        default:
            return QStringLiteral("页面无法打开（错误 %1）。").arg(code);
    }
}

namespace {

QString LoadErrorFile() {
    QString folder;
    {
        std::lock_guard<std::mutex> lk(g_allowLock);
        folder = g_htmlFolder;
    }
    if (folder.isEmpty()) folder = QString::fromStdString(krplat::ProgramFolder()) + QStringLiteral("/html");
    return folder + QStringLiteral("/tools/LoadError/LoadError.html");
}

}  // namespace

QUrl KRLoadErrorPage(const QUrl& failed, const QString& reason) {
    QUrl page = QUrl::fromLocalFile(LoadErrorFile());
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("reason"), QString::fromUtf8(QUrl::toPercentEncoding(reason)));
    q.addQueryItem(QStringLiteral("url"), QString::fromUtf8(QUrl::toPercentEncoding(failed.toString())));
    page.setQuery(q);
    return page;
}

bool KRIsLoadErrorPage(const QUrl& url) {
    return url.isLocalFile() &&
           QFileInfo(url.toLocalFile()).absoluteFilePath() == QFileInfo(LoadErrorFile()).absoluteFilePath();
}

bool KRIsAllowedPage(const QUrl& origin, const QUrl& pageUrl) {
    const QString scheme = origin.scheme().toLower();
    if (scheme == QLatin1String("file")) return IsUnderHtmlFolder(pageUrl);
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
    std::lock_guard<std::mutex> lk(g_allowLock);
    return g_origins.count(OriginOf(origin).toStdString()) > 0;
}

bool IsInPageCallback() {
    return g_inCallback > 0;
}

QWebEnginePage* KRCallerPage() {
    return g_callerPage;
}

QUrl KRCallerOrigin() {
    return g_callerOrigin;
}

// Sees a page's "app:" requests with the origin that started them, which
// acceptNavigationRequest is not told.
class CKrAppNavigationWatch : public QWebEngineUrlRequestInterceptor {
public:
    explicit CKrAppNavigationWatch(CKrWebPage* page) : QWebEngineUrlRequestInterceptor(page), m_page(page) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (IsAppUrl(info.requestUrl()))
            m_page->OnAppRequest(info.requestUrl(), info.initiator(),
                                 info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame);
    }

private:
    CKrWebPage* m_page;
};

CKrWebPage::CKrWebPage(QObject* parent) : QWebEnginePage(KRWebProfile(), parent) {
    setUrlRequestInterceptor(new CKrAppNavigationWatch(this));
    // Only the program's own local pages reach remote servers (the allowed
    // ones; the profile's interceptor blocks the rest).
    connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& u) {
        settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, IsUnderHtmlFolder(u));
    });
}

bool CKrWebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    if (IsAppUrl(url)) {
        // Who started it is known only once the request exists
        // (OnAppRequest); what cannot count stops here.
        const QUrl here = this->url();
        if (isMainFrame && KRIsAllowedPage(here, here)) return true;
        KRLOG("CKrWebPage", 1, "app: navigation refused (%s of %s)\n",
              isMainFrame ? "main frame" : "sub-frame", here.toString().toUtf8().constData());
        return false;
    }
    if (type == NavigationTypeLinkClicked && (isMainFrame || m_bFrameLinks)) {
        bool cancel = false;
        emit linkClicked(url, &cancel);
        if (cancel) return false;
    }
    return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}

void CKrWebPage::OnAppRequest(const QUrl& url, const QUrl& initiator, bool mainFrame) {
    const QUrl here = this->url();
    // Only the main frame's own document: a frame of another origin inside
    // it starts navigations of the main frame with its own origin.
    if (!mainFrame || initiator.isEmpty() || OriginOf(initiator) != OriginOf(here) ||
        !KRIsAllowedPage(initiator, here)) {
        KRLOG("CKrWebPage", 1, "app: navigation refused (started by %s in %s)\n",
              initiator.toString().toUtf8().constData(), here.toString().toUtf8().constData());
        return;
    }
    // The engine lower-cases the scheme and percent-encodes the rest.
    const QString command = QUrl::fromPercentEncoding(url.toEncoded().mid(4));
    // The engine is inside its request; the command may close the view.
    QMetaObject::invokeMethod(
        this, [this, command] { emit appCommand(command); }, Qt::QueuedConnection);
}

void CKrWebPage::javaScriptAlert(const QUrl&, const QString& msg) {
    CallbackMark mark;
    if (g_pKrApp)
        g_pKrApp->ShowMessageBox(msg.toStdString(), title().toStdString(), KR_MB_OK | KR_MB_PLAINTEXT);
}

bool CKrWebPage::javaScriptConfirm(const QUrl&, const QString& msg) {
    CallbackMark mark;
    if (!g_pKrApp) return false;
    const int r =
        g_pKrApp->ShowMessageBox(msg.toStdString(), title().toStdString(), KR_MB_OKCANCEL | KR_MB_PLAINTEXT);
    return r == KR_IDOK || r == KR_IDYES;
}

bool CKrWebPage::javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                                  QString* result) {
    // The security origin is the calling frame's, as the engine knows it.
    if (msg == kKeyMarker) {
        if (!KRIsAllowedPage(securityOrigin, url())) return false;
        const QString key = QString::number(QRandomGenerator::system()->generate64(), 16) +
                            QString::number(QRandomGenerator::system()->generate64(), 16);
        if (m_keys.size() >= kMaxKeys) m_keys.pop_front();
        m_keys.push_back({key, securityOrigin, url()});
        *result = key;
        return true;
    }
    if (msg != kMarker) return QWebEnginePage::javaScriptPrompt(securityOrigin, msg, defaultValue, result);
    CallbackMark mark;
    if (!KRIsAllowedPage(securityOrigin, url())) {
        KRLOG("CKrWebPage", 1, "window.external call of a frame not allowed: %s\n",
              securityOrigin.toString().toUtf8().constData());
        return false;  // the script sees undefined
    }
    QJsonValue answer;
    CallerMark caller(this, securityOrigin);
    if (!ServeCall(defaultValue, &answer)) return false;
    if (answer.isUndefined()) return false;
    *result = Answer(answer);
    return true;
}

void CKrWebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                          int lineNumber, const QString& sourceID) {
    if (message.startsWith(kMarker)) {
        // A call made while its frame goes away, when prompt() is blocked:
        // "<key> <call>". The key names the frame that the engine reported
        // when the document was made; any page can write such a line.
        CallbackMark mark;
        const QString rest = message.mid(kMarker.size());
        const qsizetype blank = rest.indexOf(QLatin1Char(' '));
        const QString key = blank > 0 ? rest.left(blank) : QString();
        bool known = false;
        QUrl origin, page;
        for (const KeyedCaller& k : m_keys) {
            if (key.isEmpty() || k.key != key) continue;
            known = true;
            origin = k.origin;
            page = k.page;
        }
        if (known && KRIsAllowedPage(origin, page)) {
            QJsonValue ignored;
            CallerMark caller(this, origin);
            ServeCall(rest.mid(blank + 1), &ignored);
        } else {
            KRLOG("CKrWebPage", 1, "window.external call of a frame not allowed (made while it was left)\n");
        }
        return;
    }
    KRLOG("CKrWebPage", 0, "console(%d) %s:%d %s\n", static_cast<int>(level), sourceID.toUtf8().constData(),
          lineNumber, message.toUtf8().constData());
}

CWebBrowser2::CWebBrowser2(QWidget* parent) : QWebEngineView(parent), m_page(new CKrWebPage(this)) {
    setPage(m_page);
    setContextMenuPolicy(Qt::NoContextMenu);
    setAcceptDrops(false);
    connect(this, &QWebEngineView::loadFinished, this, [this](bool ok) {
        KRLOG("CWebBrowser2", 0, "load finished (%d): %s\n", ok ? 1 : 0, url().toString().toUtf8().constData());
        if (ok && url() != QUrl(QStringLiteral("about:blank"))) emit documentComplete(url());
    });
    connect(m_page, &QWebEnginePage::loadingChanged, this, [](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
            KRLOG("CWebBrowser2", 0, "load started: %s\n", info.url().toString().toUtf8().constData());
    });
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                KRLOG("CWebBrowser2", 6, "the page's process ended (%d, %d): %s\n", static_cast<int>(status), code,
                      url().toString().toUtf8().constData());
            });
    connect(m_page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
        // A navigation replaced by another one is not a failure.
        constexpr int kAborted = -3;
        if (info.errorCode() == kAborted && info.errorDomain() != QWebEngineLoadingInfo::HttpStatusCodeDomain)
            return;
        const QUrl failed = info.url();
        const QString reason = KRLoadErrorText(info.errorDomain(), info.errorCode());
        KRLOG("CWebBrowser2", 6, "page not loaded: %s (%d/%d)\n", failed.toString().toUtf8().constData(),
              static_cast<int>(info.errorDomain()), info.errorCode());
        emit loadFailed(failed, reason);
        if (KRIsLoadErrorPage(failed) || failed == QUrl(QStringLiteral("about:blank"))) {
            // Without the error page itself: the same words, inline.
            setHtml(QStringLiteral("<html><body style=\"font-family:sans-serif;padding:24px\">") +
                    reason.toHtmlEscaped() + QStringLiteral("</body></html>"));
            return;
        }
        load(KRLoadErrorPage(failed, reason));
    });
}

void CWebBrowser2::Navigate(const QString& url, int flags) {
    QWebEngineHttpRequest req{QUrl(url)};
    if (flags & navNoReadFromCache) req.setHeader("Cache-Control", "no-cache");
    load(req);
}

bool CWebBrowser2::event(QEvent* e) {
    // The engine's focus proxy is made late; its keys pass our filter.
    if (e->type() == QEvent::ChildAdded || e->type() == QEvent::ChildPolished) {
        if (QObject* child = static_cast<QChildEvent*>(e)->child()) {
            child->removeEventFilter(this);
            child->installEventFilter(this);
        }
    }
    return QWebEngineView::event(e);
}

bool CWebBrowser2::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease ||
        e->type() == QEvent::ShortcutOverride) {
        const auto* k = static_cast<QKeyEvent*>(e);
        const bool ctrl = k->modifiers() & Qt::ControlModifier;
        const int key = k->key();
        if (key == Qt::Key_F5 || (ctrl && (key == Qt::Key_O || key == Qt::Key_P || key == Qt::Key_N)))
            return true;
    }
    if (m_inputFilter && watched != this &&
        (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease ||
         e->type() == QEvent::ShortcutOverride || e->type() == QEvent::MouseButtonPress) &&
        m_inputFilter(e))
        return true;
    return QWebEngineView::eventFilter(watched, e);
}
