#pragma once
// Calls into a page's script functions. The function name and the arguments
// are JSON-encoded into one fixed wrapper; nothing passed here is ever
// pasted into script source. The engine answers asynchronously: a call
// returns at once whether it went out, and its result (or the failure, with
// its reason in m_strError) reaches an optional callback on the GUI thread,
// as long as this object exists.

#include <QPointer>
#include <QVariant>
#include <QWebEnginePage>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

// One chat line for the page, made by the stage window and freed here.
struct ChatLine {
    char time[10] = {};  // "%02d:%02d:%02d"
    uint8_t kind = 0;    // ChatLineKind
    uint32_t uid = 0;
    std::string name;
    std::string audience;
    std::string tag;
    std::string message;
};

// The kind's name for the page; kinds above 8 are "Sys".
const char* ChatLineKindName(uint8_t kind);
// The rows for "dispMsgVBArray" as a JSON array of seven-column arrays
// (kind name, sender, uid, audience, time, message, tag).
std::string ChatRowsJson(const std::list<ChatLine*>& lines);

// A script element of a page: the address of an external script, or the
// text of an inline one.
struct PageScriptElement {
    std::string src;
    std::string text;
};

class CPageScript {
public:
    // ok: the function ran and `result` is its return value; else the
    // reason is in m_strError.
    using Callback = std::function<void(bool ok, const QVariant& result)>;

    CPageScript();
    virtual ~CPageScript();
    CPageScript(const CPageScript&) = delete;
    CPageScript& operator=(const CPageScript&) = delete;

    // The page whose document is called; null detaches (FALSE).
    bool SetDocument(QWebEnginePage* page);
    void Detach();
    // Whether a page document is attached (calls can go out).
    bool HasDocument() const { return !m_pDocument.isNull(); }

    // FALSE without a document (m_strError unchanged); else TRUE: the call
    // went out.
    bool CallScript(const std::string& name, const std::vector<std::string>& args, Callback done = nullptr);
    bool CallScript0(const std::string& name, Callback done = nullptr);
    bool CallScript1(const std::string& name, const std::string& a1, Callback done = nullptr);
    bool CallScript2(const std::string& name, const std::string& a1, const std::string& a2,
                     Callback done = nullptr);
    bool CallScript3(const std::string& name, const std::string& a1, const std::string& a2,
                     const std::string& a3, Callback done = nullptr);
    bool CallScript4(const std::string& name, const std::string& a1, const std::string& a2,
                     const std::string& a3, const std::string& a4, Callback done = nullptr);

    bool DisplayTxt(const std::string& text, int number, Callback done = nullptr);
    bool IssueAnswer(uint8_t value, Callback done = nullptr);
    // Hands the lines to "dispMsgVBArray" as one VBArray, then empties the
    // list and frees every line once (also when nothing could be called).
    bool DispMsgVBArray(std::list<ChatLine*>& lines, Callback done = nullptr);
    // The document's script elements in document order, to `done`; FALSE
    // without a document.
    using ScriptsCallback = std::function<void(bool ok, const std::vector<PageScriptElement>& scripts)>;
    bool GetScripts(ScriptsCallback done);

    std::string m_strError;

private:
    bool Call(const std::string& name, const std::string& argsJson, bool vbArray, Callback done);

    QPointer<QWebEnginePage> m_pDocument;
    // Lets a late answer know whether this object still exists.
    std::shared_ptr<CPageScript*> m_self;
};

// Whether a finished main-frame load of `url` is the page's own document:
// FALSE for an empty URL (nothing else touched) and for "about:blank";
// `isBlankOut` (when given) tells whether it was "about:blank".
bool IsTopDocumentComplete(const QString& url, bool* isBlankOut);
// The texts of a script array result (at most 20); returns how many.
// 0 when the value is no array.
int ScriptArrayToStrings(const QVariant& value, std::vector<std::string>& strings);
// Element `index` of a script array result; false when there is none.
bool GetScriptArrayItem(const QVariant& value, int index, QVariant& out);
// Reads the first "function name(a, b)" of a script text: returns the name
// (empty when there is none), fills `params` with the parameter list split
// at "," (untrimmed, up to the first empty part) and leaves in `text` what
// follows the ")". Words are split at blanks, tabs and line ends; a word
// "/*" skips words up to a word "*/".
std::string ParseFunctionDeclaration(std::string& text, std::vector<std::string>& params);
