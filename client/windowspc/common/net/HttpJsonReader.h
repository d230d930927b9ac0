#pragma once
// HTTP+JSON reader of the web service, the web-request record and the
// retry loop that runs one, and the conversions with which the web actions
// read reply values.
//
// A request is a path and query below one base server: "http://" + server
// + path (a '/' between them when the path has none). A server written
// "https://host[:port]" keeps its scheme. Only http and https are fetched,
// also on redirects. Every request has a connect limit, a stall limit (no
// byte for the stall time ends it) and a total limit (the timing profile's
// webTotalMs); a caller's shorter time-out takes its place. Texts are UTF-8
// inside: a reply whose content type names no UTF-8 is kept when it is valid
// UTF-8 and read as GBK otherwise. Asked for on the GUI thread, a request
// runs on a worker while the GUI thread waits (see WebWait.h).

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "KRNetCommon.h"

class CKRNetWaiter;

class CHttpJsonReader {
public:
    explicit CHttpJsonReader(const char* server);
    // A reader of its own on the same server (one per thread).
    CHttpJsonReader(const CHttpJsonReader& other);
    CHttpJsonReader& operator=(const CHttpJsonReader&) = delete;
    virtual ~CHttpJsonReader();

    const char* GetServer() const { return m_server.c_str(); }

    // Parses `text` with comments collected; false for a null or empty text.
    bool Parse(const char* text, Json::Value& value);

    // GET of the request. `utf8` (optional) receives whether the content type
    // names UTF-8. With `rawBody` a non-empty body is handed out as it is
    // (true); without it the body is parsed into `value`. An empty body, a
    // failed request or a body that is not JSON give false.
    bool ReadJson(const char* path, Json::Value& value, int timeoutMs = 0, bool* utf8 = nullptr,
                  std::string* rawBody = nullptr);
    // The same against another server (null: this reader's own).
    bool ReadJsonFromServer(const char* server, const char* path, Json::Value& value, int timeoutMs = 0,
                            bool* utf8 = nullptr, std::string* rawBody = nullptr);
    // POST of the form (sent as it stands, never redirected).
    bool PostJson(const char* path, Json::Value& value, const char* form, bool* utf8 = nullptr,
                  std::string* rawBody = nullptr, int timeoutMs = 0);

    // The GET itself; returns the body's length. `skipMark` drops a UTF-8
    // byte-order mark at the start of the body.
    int GetUrlContent(const char* url, std::string& body, bool skipMark, int timeoutMs,
                      std::string* contentType = nullptr);
    // The POST itself; returns the body's length.
    int PostUrlContent(const char* url, std::string& body, const char* form,
                       std::string* contentType = nullptr, int timeoutMs = 0);

    // Ends the running request soon, from any thread. Requests after it run.
    // (One the GUI thread asked for runs on a reader of its own; the web
    // wait's cancel ends that one.)
    void Abort() { m_abort.store(true, std::memory_order_release); }
    // A cancel that ends the running request at once and every later one
    // before it starts (KRNET_ERR_OPERATION_CANCELLED); null: none.
    void SetCancel(std::shared_ptr<CKRNetCancel> cancel) { m_cancel = std::move(cancel); }
    bool Cancelled() const { return m_cancel && m_cancel->Cancelled(); }

    // HTTP status of the last answer (0 when none came).
    long LastStatus() const { return m_lastStatus; }

    // "http://server/path" as above.
    static std::string BuildUrl(const char* server, const char* path);

private:
    bool Fetch(const std::string& url, const char* form, std::string& body, int timeoutMs,
               std::string* contentType, bool skipMark);
    // Fetch through the thread's waiter, on a worker (see KRNetWait.h).
    void FetchAwayFromGui(CKRNetWaiter& waiter, const std::string& url, const char* form, std::string& body,
                          int timeoutMs, std::string* contentType, bool skipMark);
    bool ReadBody(const std::string& body, Json::Value& value, bool* utf8, const std::string& contentType,
                  std::string* rawBody);

    std::string m_server;
    std::unique_ptr<Json::CharReader> m_parser;       // comments collected
    std::unique_ptr<Json::CharReader> m_replyParser;  // comments dropped
    CURL* m_curl = nullptr;
    CKRNetWatch m_watch;
    std::atomic<bool> m_abort{false};
    std::shared_ptr<CKRNetCancel> m_cancel;
    long m_lastStatus = 0;
};

// The reader of the configured web server, made by the application shell.
extern CHttpJsonReader* g_pHttpJsonReader;

// True when a content type, lower-cased, holds "utf-8" after its first
// character.
bool ContentTypeNamesUtf8(const std::string& contentType);
// A body of unnamed charset as UTF-8: kept when valid, else read as GBK.
std::string NormalizeUnlabelledText(const std::string& body);
// A received body as the reader hands it on: a leading byte-order mark
// dropped (with `skipMark`), then the charset rule above unless the content
// type names UTF-8.
void PrepareReplyText(std::string& body, const std::string& contentType, bool skipMark);

// Byte flags of JsonReaderParam::byFlags.
enum : uint8_t {
    JRP_LOG_ALWAYS = 0x01,  // write the outcome line even on success
    JRP_SHOW_ERROR = 0x02,  // show a failure to the user
    JRP_PARSE_JSON = 0x04,  // parse the body (else keep it raw)
    JRP_SUCCEEDED = 0x08,   // set by the runner
    JRP_UTF8 = 0x10,        // set by the runner: the content type named UTF-8
};

// One web request with its retry settings and outcome.
struct JsonReaderParam {
    CHttpJsonReader* pReader = nullptr;  // not owned
    std::string strUrl;                  // path and query
    uint8_t byFuncNum = 0;
    uint8_t byTries = 0;      // low 4 bits maximum, high 4 bits done
    uint16_t wTryWaitMs = 0;  // low 11 bits: pause between tries
    uint8_t byFlags = 0;
    uintptr_t dwExtra = 0;  // the creator's own value (wide enough for a record)
    uint32_t dwSpare1 = 0;
    Json::Value jsonValue;
    std::string pszRawBody;
    uint32_t dwLastError = 0;
    std::optional<std::string> pszPostData;  // present: the request is a POST
    uint32_t dwSpare2 = 0;

    int MaxTries() const { return byTries & 0x0F; }
    int TriesDone() const { return byTries >> 4; }
    int TryWaitMs() const { return wTryWaitMs & 0x7FF; }
    // The actions' standard form: 5 tries, 50 ms apart, logged, parsed.
    void SetStandard(uint8_t funcNum) {
        byFuncNum = funcNum;
        byTries = 5;
        wTryWaitMs = 50;
        byFlags = JRP_LOG_ALWAYS | JRP_PARSE_JSON;
    }
};

// Runs the request with its tries; pReader must be set. On the GUI thread
// the tries run on a worker while the GUI thread waits (see WebWait.h). The
// tries and the pauses between them end within the total limit of one
// request. True when it succeeded.
bool DoHttpJsonReader(JsonReaderParam* param);

// UTF-8 reply text to the program's text form. The program keeps UTF-8;
// invalid sequences become U+FFFD. False for a null text.
bool Utf8ToAnsi(const char* text, std::string& out);
// The member `key` of an object; a null value when `obj` is not an object or
// has no such member. Every reply field is read through it and one of the
// conversions below, so a reply or field of the wrong type reads as missing.
const Json::Value& JsonMember(const Json::Value& obj, const char* key);
// A string value, converted with Utf8ToAnsi when `convert` is set, else
// copied; false for any other value.
bool JsonGetString(const Json::Value& value, std::string& out, bool convert);
bool JsonCopyString(const Json::Value& value, std::string& out);
// Signed integers as unsigned, non-empty strings as decimal; anything else
// (an integer above 2147483647 included) 0.
uint32_t JsonToUInt(const Json::Value& value);
int32_t JsonToInt(const Json::Value& value);
double JsonToDouble(const Json::Value& value);
// Form 1 "%d-%d-%d", 2 "%d-%d-%d %d", 3 "%d-%d-%d %d:%d", 4 "%d-%d-%d %d:%d:%d"
// as local time (parts not read are 0).
time_t ParseDateTime(const char* text, int form);
