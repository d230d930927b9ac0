/*
 * Calls functions of a loaded web page and brings their answers back. Each named call ends in
 * Call, which puts the name and the JSON arguments into one wrapper script and runs it in the
 * page; the answer arrives later through the callback. SetDocument must come first: without a page
 * a call returns false and its callback never runs. A failed answer leaves its reason in
 * m_strError before the callback is made. The free functions turn chat lines into JSON, take
 * function declarations apart and unpack arrays returned by scripts.
 */
#include "PageScript.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QVariantMap>
#include <QWebEngineScript>
#include <cstring>

namespace {

// Indexed by the chat line's kind, 0 to 8, so the order matters.
const char* const kKindNames[] = {"Sys",    "Byself",   "Worker",  "Seat",   "Move",
                                  "Review", "Audience", "Private", "Crucial"};

// JSON for script source: the two line separators JSON allows raw are
// escaped too.
std::string ToScriptJson(const QJsonArray& a) {
    QString s = QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
    s.replace(QChar(0x2028), QStringLiteral("\\u2028"));
    s.replace(QChar(0x2029), QStringLiteral("\\u2029"));
    return s.toStdString();
}

// Every argument becomes a JSON string, so "5" reaches the page as text. Calls that need real
// numbers build their own array.
QJsonArray Texts(const std::vector<std::string>& args) {
    QJsonArray a;
    for (const auto& s : args) a.append(QString::fromStdString(s));
    return a;
}

// The one wrapper every call runs: the name is looked up on window and the
// function applied to the decoded arguments.
const char kWrapper[] =
    "(function(n,a,vb){var f=window[n];"
    "if(typeof f!=='function')return {e:'\"'+n+'\" is not a function'};"
    "if(vb)a=[new window.VBArray(a[0])];"
    "try{var r=f.apply(window,a);return {r:(r===undefined?null:r)};}"
    "catch(x){return {e:String(x)};}})";

}  // namespace

const char* ChatLineKindName(uint8_t kind) {
    // A kind above 8 falls back to the first name, "Sys".
    return kind <= 8 ? kKindNames[kind] : kKindNames[0];
}

// Each line becomes an array, not an object, so the page must read the fields by position: kind,
// name, uid, audience, time, message, tag. The lines stay the caller's.
std::string ChatRowsJson(const std::list<ChatLine*>& lines) {
    QJsonArray rows;
    for (const ChatLine* l : lines) {
        QJsonArray r;
        r.append(QString::fromLatin1(ChatLineKindName(l->kind)));
        r.append(QString::fromStdString(l->name));
        // Sent as a JSON number; a double holds whole numbers exactly up to 2^53.
        r.append(static_cast<double>(l->uid));
        r.append(QString::fromStdString(l->audience));
        // The field may be filled to its end without a terminating zero, so the scan is bounded by
        // its size.
        r.append(QString::fromUtf8(l->time, static_cast<int>(strnlen(l->time, sizeof(l->time)))));
        r.append(QString::fromStdString(l->message));
        r.append(QString::fromStdString(l->tag));
        rows.append(r);
    }
    return ToScriptJson(rows);
}

// m_self is a shared cell holding this object's address. Pending answers keep only a weak
// reference to it, so they can tell whether the bridge still exists.
CPageScript::CPageScript() : m_self(std::make_shared<CPageScript*>(this)) {}

CPageScript::~CPageScript() {
    // The cell is emptied as well, so an answer that comes during the destruction finds a null
    // pointer and stops.
    Detach();
    *m_self = nullptr;
}

// A null page just detaches and gives false. Answers still due from the previous page are
// delivered all the same, because they depend on the bridge's life and not on the current page.
bool CPageScript::SetDocument(QWebEnginePage* page) {
    Detach();
    if (!page) return false;
    m_pDocument = page;
    return true;
}

void CPageScript::Detach() {
    m_pDocument.clear();
}

// `argsJson` is pasted into the script as source, so it must be the text of a JSON array. True
// means only that the script was handed to the page; whether the function existed or threw is
// known when `done` runs.
bool CPageScript::Call(const std::string& name, const std::string& argsJson, bool vbArray, Callback done) {
    if (!m_pDocument) return false;
    QJsonArray n;
    n.append(QString::fromStdString(name));
    std::string nameJson = ToScriptJson(n);
    // QJsonDocument takes only an array or object at its top level, so the name is wrapped as
    // ["f"] and the brackets are cut off, leaving "f" with its quotes and escapes.
    nameJson = nameJson.substr(1, nameJson.size() - 2);  // the one string of the array
    // For the name f and the arguments a and b the script ends in ("f",["a","b"],false). The
    // wrapper answers {r: value} on success and {e: reason} on failure.
    const QString source = QString::fromLatin1(kWrapper) + QLatin1Char('(') +
                           QString::fromStdString(nameJson) + QLatin1Char(',') +
                           QString::fromStdString(argsJson) +
                           (vbArray ? QStringLiteral(",true)") : QStringLiteral(",false)"));
    std::weak_ptr<CPageScript*> self = m_self;
    m_pDocument->runJavaScript(source, QWebEngineScript::MainWorld, [self, done](const QVariant& v) {
        // The engine answers pending calls while a page is destroyed, often
        // inside its owner's destruction: a bridge that has gone (with its
        // owner) calls nothing back.
        const auto p = self.lock();
        if (!p || !*p) return;
        const QVariantMap m = v.toMap();
        // Success is judged by the presence of "r", not by its value: a function that returns
        // nothing answers null and still counts as a success.
        const bool ok = m.contains(QStringLiteral("r"));
        if (!ok) {
            const QString reason = m.contains(QStringLiteral("e"))
                                       ? m.value(QStringLiteral("e")).toString()
                                       : QStringLiteral("no answer from the page");
            (*p)->m_strError = "JSCall Error:\n" + reason.toStdString();
        }
        if (done) done(ok, ok ? m.value(QStringLiteral("r")) : QVariant());
    });
    return true;
}

bool CPageScript::CallScript(const std::string& name, const std::vector<std::string>& args, Callback done) {
    return Call(name, ToScriptJson(Texts(args)), false, std::move(done));
}
bool CPageScript::CallScript0(const std::string& name, Callback done) {
    return CallScript(name, {}, std::move(done));
}
bool CPageScript::CallScript1(const std::string& name, const std::string& a1, Callback done) {
    return CallScript(name, {a1}, std::move(done));
}
bool CPageScript::CallScript2(const std::string& name, const std::string& a1, const std::string& a2,
                              Callback done) {
    return CallScript(name, {a1, a2}, std::move(done));
}
bool CPageScript::CallScript3(const std::string& name, const std::string& a1, const std::string& a2,
                              const std::string& a3, Callback done) {
    return CallScript(name, {a1, a2, a3}, std::move(done));
}
bool CPageScript::CallScript4(const std::string& name, const std::string& a1, const std::string& a2,
                              const std::string& a3, const std::string& a4, Callback done) {
    return CallScript(name, {a1, a2, a3, a4}, std::move(done));
}

// The number stays a number: "hi" and 3 are sent as ["hi",3].
bool CPageScript::DisplayTxt(const std::string& text, int number, Callback done) {
    QJsonArray a;
    a.append(QString::fromStdString(text));
    a.append(number);
    return Call("displayTxt", ToScriptJson(a), false, std::move(done));
}

bool CPageScript::IssueAnswer(uint8_t value, Callback done) {
    QJsonArray a;
    a.append(static_cast<int>(value));
    return Call("issueAnswer", ToScriptJson(a), false, std::move(done));
}

// Takes over the lines: they are deleted and the list emptied even when there is no page and the
// result is false.
bool CPageScript::DispMsgVBArray(std::list<ChatLine*>& lines, Callback done) {
    // The whole payload first; then every line is freed exactly once.
    const std::string rows = "[" + ChatRowsJson(lines) + "]";
    for (ChatLine* l : lines) delete l;
    lines.clear();
    return Call("dispMsgVBArray", rows, true, std::move(done));
}

// Collects a pair for each script element of the page: an external script gives its address and an
// empty text, an inline one an empty address and its source.
bool CPageScript::GetScripts(ScriptsCallback done) {
    if (!m_pDocument) return false;
    static const char kList[] =
        "(function(){var o=[],s=document.scripts;"
        "for(var i=0;i<s.length;i++)o.push([s[i].src||'',s[i].src?'':s[i].text]);return o;})()";
    std::weak_ptr<CPageScript*> self = m_self;
    m_pDocument->runJavaScript(
        QString::fromLatin1(kList), QWebEngineScript::MainWorld, [self, done](const QVariant& v) {
            const auto p = self.lock();
            if (!p || !*p) return;
            std::vector<PageScriptElement> out;
            // An answer that is not a list is reported as a failure, with an empty result.
            const bool ok = v.typeId() == QMetaType::QVariantList;
            if (!ok) (*p)->m_strError = "JSCall Error:\nno answer from the page";
            for (const QVariant& e : v.toList()) {
                const QVariantList pair = e.toList();
                if (pair.size() != 2) continue;
                out.push_back({pair[0].toString().toStdString(), pair[1].toString().toStdString()});
            }
            if (done) done(ok, out);
        });
    return true;
}

// Cuts the first function declaration off the front of `text` and returns its name. From "function
// add(a,b){return a;}" it returns "add", fills `params` with "a" and "b" and leaves "{return a;}"
// in `text`, so repeated calls walk through a script. When no declaration is found the result is
// empty and `text` is unchanged.
std::string ParseFunctionDeclaration(std::string& text, std::vector<std::string>& params) {
    params.clear();
    const std::string copy = text;
    const char* const blanks = " \n\r\t";
    bool inComment = false;
    size_t pos = 0;
    while (true) {
        const size_t start = copy.find_first_not_of(blanks, pos);
        if (start == std::string::npos) return {};
        size_t end = copy.find_first_of(blanks, start);
        if (end == std::string::npos) end = copy.size();
        // Words are split at blanks only; "function" and the comment marks are recognised when
        // they stand alone as a word.
        const std::string word = copy.substr(start, end - start);
        pos = end;
        if (inComment) {
            if (word == "*/") inComment = false;
            continue;
        }
        if (word == "/*") {
            inComment = true;
            continue;
        }
        if (word != "function") continue;
        const size_t open = copy.find('(', end);
        if (open == std::string::npos) return {};
        const size_t close = copy.find(')', open + 1);
        if (close == std::string::npos) return {};
        // Works on the half-open range [from, to) and gives an empty string when it holds only
        // blanks.
        auto trim = [&](size_t from, size_t to) {
            const size_t a = copy.find_first_not_of(blanks, from);
            if (a == std::string::npos || a >= to) return std::string();
            const size_t b = copy.find_last_not_of(blanks, to - 1);
            return copy.substr(a, b + 1 - a);
        };
        const std::string name = trim(end, open);
        const std::string list = trim(open + 1, close);
        size_t p = 0;
        while (true) {
            const size_t comma = list.find(',', p);
            const std::string part =
                list.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
            // An empty part ends the list, which is how "()" yields no parameters.
            if (part.empty()) break;
            params.push_back(part);
            if (comma == std::string::npos) break;
            p = comma + 1;
        }
        // An unnamed function also returns an empty string, but `text` has moved on; that change
        // tells it from a failure.
        text = copy.substr(close + 1);
        return name;
    }
}

// False for an empty URL, with `isBlankOut` left untouched, and for about:blank in any letter
// case, with the flag set to true.
bool IsTopDocumentComplete(const QString& url, bool* isBlankOut) {
    if (url.isEmpty()) return false;
    const bool blank = url.compare(QLatin1String("about:blank"), Qt::CaseInsensitive) == 0;
    if (isBlankOut) *isBlankOut = blank;
    return !blank;
}

// Appends to `strings` without clearing it and returns how many were added, at most 20: a list of
// 25 adds its first 20. A value that is not a list adds none.
int ScriptArrayToStrings(const QVariant& value, std::vector<std::string>& strings) {
    if (value.typeId() != QMetaType::QVariantList) return 0;
    const QVariantList list = value.toList();
    int n = 0;
    for (const QVariant& v : list) {
        if (n == 20) break;
        strings.push_back(v.toString().toStdString());
        ++n;
    }
    return n;
}

// `out` is written only on success; a negative index, one past the end or a value that is not a
// list gives false.
bool GetScriptArrayItem(const QVariant& value, int index, QVariant& out) {
    if (index < 0 || value.typeId() != QMetaType::QVariantList) return false;
    const QVariantList list = value.toList();
    if (index >= list.size()) return false;
    out = list.at(index);
    return true;
}
