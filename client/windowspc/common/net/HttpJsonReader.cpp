/*
 * Fetches web replies with libcurl, by GET or form POST, brings their text to UTF-8 and parses it
 * as JSON. A read builds the URL, gets the body through Fetch and ends in ReadBody, which parses
 * the text or hands it over raw. On a thread that has a waiter, the request runs on a worker with
 * a reader of its own, and its results are copied back. DoHttpJsonReader puts retries around this
 * under one shared time limit. Outcomes travel through the last network error as well as the
 * return value, so the error must be read before another request replaces it.
 */
#include "HttpJsonReader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "AppLogFile.h"
#include "KRCommon.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "KRTiming.h"
#include "KRNetWait.h"

CHttpJsonReader* g_pHttpJsonReader = nullptr;

namespace {

// A reply larger than this is refused: no web reply comes near it.
constexpr size_t kMaxBody = 64u * 1024 * 1024;
// Applies to GET only. It is a long because curl_easy_setopt is variadic and reads this option as
// a long.
constexpr long kMaxRedirects = 5;

// The state one transfer shares with WriteBody. The flag lets Fetch tell an oversized reply from
// other write failures, since curl reports both with the same code.
struct BodySink {
    std::string* body;
    bool tooLarge = false;
};

// libcurl calls this for each piece of the body as it arrives. Returning fewer bytes than were
// offered makes curl end the transfer with an error.
size_t WriteBody(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t len = size * n;
    // Tested before appending, so the body cannot pass the bound: with 67,108,000 bytes held, a
    // piece of 1,000 is refused, while a total of exactly 67,108,864 is still taken.
    if (sink->body->size() + len > kMaxBody) {
        sink->tooLarge = true;
        return 0;
    }
    sink->body->append(data, len);
    return len;
}

// With comments on, JsonCpp keeps the comments of the text in the parsed values. Parse uses such a
// parser; server replies go through one that drops them.
std::unique_ptr<Json::CharReader> MakeParser(bool comments) {
    Json::CharReaderBuilder b;
    b["collectComments"] = comments;
    return std::unique_ptr<Json::CharReader>(b.newCharReader());
}

bool ParseWith(Json::CharReader& parser, const char* begin, const char* end, Json::Value& value) {
    try {
        return parser.parse(begin, end, &value, nullptr);
    } catch (const std::exception&) {
        // Nesting beyond the parser's limit.
        return false;
    }
}

// Looks for the UTF-8 byte order mark. The casts matter where char is signed: there 0xEF would
// read as -17 and never match.
bool StartsWithMark(const std::string& s) {
    return s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xEF &&
           static_cast<unsigned char>(s[1]) == 0xBB && static_cast<unsigned char>(s[2]) == 0xBF;
}

// Length of the valid UTF-8 sequence at s[i] (of n bytes), 0 when invalid.
size_t Utf8SeqLen(const unsigned char* s, size_t n, size_t i) {
    // Needs i < n; the lead byte is read without a check.
    const unsigned char c = s[i];
    const size_t left = n - i;
    if (c < 0x80) return 1;
    auto cont = [&](size_t k) { return k < n && (s[k] & 0xC0) == 0x80; };
    // C0 and C1 are left out because they could only start overlong forms. A stray continuation
    // byte (80 to BF) matches no range and ends at the final return 0.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && s[i + 1] < 0xA0) return 0;   // overlong
        if (c == 0xED && s[i + 1] >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        // F0 followed by less than 90 is an overlong form of a character below U+10000; F4
        // followed by 90 or more would pass U+10FFFF, the last code point.
        if (c == 0xF0 && s[i + 1] < 0x90) return 0;
        if (c == 0xF4 && s[i + 1] >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// Offset of the first invalid byte, n when all is valid.
size_t FirstInvalid(const char* text, size_t n) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t k = Utf8SeqLen(s, n, i);
        // The offset is that of the sequence's first byte, even when a later byte is at fault: "A"
        // followed by a cut-off E4 B8 gives 1.
        if (k == 0) return i;
        i += k;
    }
    return n;
}

bool IsValidUtf8(const std::string& s) {
    return FirstInvalid(s.data(), s.size()) == s.size();
}

// `n` bytes of text with each invalid byte replaced by U+FFFD.
void CleanUtf8(const char* text, size_t n, std::string& out) {
    // Valid text, the usual case, is copied in one go; otherwise the valid part before the first
    // bad byte is kept and the scan goes on from there.
    size_t bad = FirstInvalid(text, n);
    if (bad == n) {
        out.assign(text, n);
        return;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::string r(text, bad);
    r.reserve(n + 8);
    for (size_t i = bad; i < n;) {
        const size_t k = Utf8SeqLen(s, n, i);
        if (k == 0) {
            r += "\xEF\xBF\xBD";
            // Moves on by one byte, not by the length the lead byte promised, so valid text right
            // after a broken sequence survives: E4 B8 41 becomes two U+FFFD and "A".
            ++i;
        } else {
            r.append(text + i, k);
            i += k;
        }
    }
    // The result is built apart and moved in last, so `text` may point into `out`.
    out = std::move(r);
}

}  // namespace

// The search ignores case and starts at the second character, so "text/html; charset=UTF-8"
// matches but a value that begins with "utf-8" does not. The spelling "utf8" does not match
// either.
bool ContentTypeNamesUtf8(const std::string& contentType) {
    std::string lower = contentType;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("utf-8", 1) != std::string::npos;
}

// Text that is valid UTF-8, plain ASCII included, is kept; other text is taken as GBK and
// converted.
std::string NormalizeUnlabelledText(const std::string& body) {
    if (IsValidUtf8(body)) return body;
    return krplat::GbkToUtf8(body);
}

// The mark goes first, whatever the content type. A body labelled UTF-8 is not checked here, so
// invalid bytes in it stay until a reader such as JsonGetString replaces them.
void PrepareReplyText(std::string& body, const std::string& contentType, bool skipMark) {
    if (skipMark && StartsWithMark(body)) body.erase(0, 3);
    if (!ContentTypeNamesUtf8(contentType)) body = NormalizeUnlabelledText(body);
}

CHttpJsonReader::CHttpJsonReader(const char* server)
    : m_server(server ? server : ""), m_parser(MakeParser(true)), m_replyParser(MakeParser(false)) {
    KRNetGlobalInit();
}

// Copies the server name and nothing else. The copy makes its own curl handle on its first
// request, because one easy handle must not be used by two threads at once.
CHttpJsonReader::CHttpJsonReader(const CHttpJsonReader& other) : CHttpJsonReader(other.m_server.c_str()) {}

CHttpJsonReader::~CHttpJsonReader() {
    if (m_curl) curl_easy_cleanup(m_curl);
}

std::string CHttpJsonReader::BuildUrl(const char* server, const char* path) {
    std::string s = server ? server : "";
    std::string url;
    if (s.compare(0, 7, "http://") == 0 || s.compare(0, 8, "https://") == 0) {
        url = s;
    } else {
        url = "http://" + s;
    }
    const char* p = path ? path : "";
    if (*p != '/') url += '/';
    url += p;
    return url;
}

// For text the caller already holds: no charset conversion takes place, and null or empty text
// returns false with `value` untouched.
bool CHttpJsonReader::Parse(const char* text, Json::Value& value) {
    if (!text || !*text) return false;
    return ParseWith(*m_parser, text, text + std::strlen(text), value);
}

// Runs one request and blocks until it ends. True means the transfer worked, not that the server
// agreed: the HTTP status is just stored in m_lastStatus. On failure the body is empty and the
// last error says why. The handle is shared by a reader's requests, so they must not overlap.
bool CHttpJsonReader::Fetch(const std::string& url, const char* form, std::string& body, int timeoutMs,
                            std::string* contentType, bool skipMark) {
    body.clear();
    m_lastStatus = 0;
    if (!m_curl) {
        m_curl = curl_easy_init();
        if (!m_curl) {
            KRNetSetLastError(KRNET_ERR_OUT_OF_HANDLES);
            return false;
        }
    }
    if (Cancelled()) {
        KRNetSetLastError(KRNET_ERR_OPERATION_CANCELLED);
        return false;
    }
    CURL* h = m_curl;
    // Drops the options of the previous request, such as its form and callbacks, but keeps open
    // connections for reuse. It must come before KRNetApplyCommon, whose settings it would
    // otherwise wipe out.
    curl_easy_reset(h);
    KRNetApplyCommon(h, url);
    if (m_cancel) m_cancel->Attach(h);
    m_watch.SetCancelFlag(m_cancel ? m_cancel->Flag() : nullptr);
    BodySink sink{&body};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // A peer that keeps sending a byte now and then must not hold the caller
    // for ever: every request has a total limit.
    const int totalMs = std::max(1, KRGetTiming().webTotalMs);
    // A caller can shorten the total limit but not extend it: with a total of 30000, a timeout of
    // 5000 gives 5000, while 60000 and 0 both give 30000. The total is at least 1 because curl
    // takes 0 as no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(timeoutMs > 0 ? std::min(timeoutMs, totalMs) : totalMs));
    curl_slist* headers = nullptr;
    if (form) {
        // Exactly the form's bytes; a POST is never redirected.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // curl does not copy the form, so the caller's buffer must stay valid until the transfer
        // returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, form);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(std::strlen(form)));
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        headers = curl_slist_append(headers, "Content-Type:application/x-www-form-urlencoded");
        headers = curl_slist_append(headers, "Accept:*/*");
        // A header name without a value removes that header, so curl does not hold back a larger
        // form waiting for "100 Continue".
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    }
    m_watch.Attach(h, &m_abort);
    m_watch.Reset();
    const CURLcode rc = curl_easy_perform(h);
    // Cleared once the transfer is over, so an abort meant for this request does not end the next
    // one on the same reader.
    m_abort.store(false, std::memory_order_release);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &m_lastStatus);
    char* ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    // The text belongs to the handle and is null when the reply had no Content-Type, hence the
    // copy.
    const std::string type = ct ? ct : "";
    // The handle outlives the list, so the list is taken off before it is freed.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    if (rc != CURLE_OK) {
        // The order matters: a cancelled or oversized transfer also comes back as a curl error, so
        // those causes are tested before curl's own code is mapped.
        const uint32_t err = Cancelled()     ? KRNET_ERR_OPERATION_CANCELLED
                             : sink.tooLarge ? KRNET_ERR_INVALID_SERVER_RESPONSE
                                             : m_watch.MapResult(rc);
        body.clear();
        if (rc == CURLE_OPERATION_TIMEDOUT && !form) {
            const std::string masked = KRMaskUrlSecrets(url);
            KRLOG("CVentrelApp", 0, "GetUrlContent超时. strURL = %s\n", masked.c_str());
            AppLogFilePrintf("GetUrlContent超时. strURL = %s", masked.c_str());
        }
        KRNetSetLastError(err);
        return false;
    }
    KRNetSetLastError(KRNET_OK);
    // Written on success only; after a failure the caller's string keeps its old content.
    if (contentType) *contentType = type;
    PrepareReplyText(body, type, skipMark);
    return true;
}

// Returns the body's size in bytes after conversion. 0 can mean a failure or an empty reply; the
// last error tells them apart.
int CHttpJsonReader::GetUrlContent(const char* url, std::string& body, bool skipMark, int timeoutMs,
                                   std::string* contentType) {
    if (!url || !*url) {
        body.clear();
        KRNetSetLastError(KRNET_ERR_INVALID_URL);
        return 0;
    }
    if (CKRNetWaiter* waiter = KRNetWaiterForThisThread())
        FetchAwayFromGui(*waiter, url, nullptr, body, timeoutMs, contentType, skipMark);
    else
        Fetch(url, nullptr, body, timeoutMs, contentType, skipMark);
    return static_cast<int>(body.size());
}

// An empty form is accepted here, a null one is not. A byte order mark is always removed.
int CHttpJsonReader::PostUrlContent(const char* url, std::string& body, const char* form,
                                    std::string* contentType, int timeoutMs) {
    if (!url || !*url || !form) {
        body.clear();
        KRNetSetLastError(KRNET_ERR_INVALID_URL);
        return 0;
    }
    if (CKRNetWaiter* waiter = KRNetWaiterForThisThread())
        FetchAwayFromGui(*waiter, url, form, body, timeoutMs, contentType, true);
    else
        Fetch(url, form, body, timeoutMs, contentType, true);
    return static_cast<int>(body.size());
}

// Runs Fetch on the waiter's worker, with the reader Run supplies. The lambda writes to this frame
// and to the caller's body by reference, so it relies on Run not returning while the lambda is
// still at work.
void CHttpJsonReader::FetchAwayFromGui(CKRNetWaiter& waiter, const std::string& url, const char* form,
                                       std::string& body, int timeoutMs, std::string* contentType,
                                       bool skipMark) {
    std::string type;
    uint32_t err = KRNET_ERR_OPERATION_CANCELLED;
    long status = 0;
    const bool done = waiter.Run(*this, [&](CHttpJsonReader& own) {
        own.Fetch(url, form, body, timeoutMs, &type, skipMark);
        // Error and status are taken right after the fetch, on the thread that made it, and set
        // again below for the calling thread and this reader.
        err = KRNetGetLastError();
        status = own.m_lastStatus;
    });
    if (!done) {
        body.clear();
        err = KRNET_ERR_OPERATION_CANCELLED;
    }
    m_lastStatus = status;
    // Unlike a direct Fetch, this overwrites the caller's string after a failure too, with empty
    // text.
    if (contentType) *contentType = type;
    KRNetSetLastError(err);
}

// With `rawBody` given, the text is handed over unparsed, `value` stays as it was and the result
// is true for any non-empty body. An empty body is false either way.
bool CHttpJsonReader::ReadBody(const std::string& body, Json::Value& value, bool* utf8,
                               const std::string& contentType, std::string* rawBody) {
    if (utf8) *utf8 = ContentTypeNamesUtf8(contentType);
    if (body.empty()) return false;
    if (rawBody) {
        *rawBody = body;
        return true;
    }
    return ParseWith(*m_replyParser, body.data(), body.data() + body.size(), value);
}

bool CHttpJsonReader::ReadJsonFromServer(const char* server, const char* path, Json::Value& value,
                                         int timeoutMs, bool* utf8, std::string* rawBody) {
    if (!path || !*path) return false;
    const std::string url = BuildUrl(server ? server : m_server.c_str(), path);
    std::string body;
    std::string type;
    // The returned size is not needed: a failed request leaves the body empty, which ReadBody
    // turns into false. The content type is asked for only when the caller wants the UTF-8 flag;
    // Fetch converts by its own copy.
    GetUrlContent(url.c_str(), body, true, timeoutMs, utf8 ? &type : nullptr);
    return ReadBody(body, value, utf8, type, rawBody);
}

bool CHttpJsonReader::ReadJson(const char* path, Json::Value& value, int timeoutMs, bool* utf8,
                               std::string* rawBody) {
    return ReadJsonFromServer(nullptr, path, value, timeoutMs, utf8, rawBody);
}

bool CHttpJsonReader::PostJson(const char* path, Json::Value& value, const char* form, bool* utf8,
                               std::string* rawBody, int timeoutMs) {
    if (!path || !*path || !form || !*form) return false;
    const std::string url = BuildUrl(m_server.c_str(), path);
    std::string body;
    std::string type;
    PostUrlContent(url.c_str(), body, form, utf8 ? &type : nullptr, timeoutMs);
    return ReadBody(body, value, utf8, type, rawBody);
}

// Runs the request described by `p` until a try succeeds, the tries or the time run out, or
// another try would be pointless. The count of tries in `p` is not cleared here, so a reused
// parameter block goes on from its old count.
bool DoHttpJsonReader(JsonReaderParam* p) {
    if (!p || !p->pReader) return false;
    if (CKRNetWaiter* waiter = KRNetWaiterForThisThread()) {
        // The tries and their pauses run on the worker, with its own reader.
        CHttpJsonReader* shared = p->pReader;
        bool ok = false;
        const bool done = waiter->Run(*shared, [&](CHttpJsonReader& own) {
            // The nested call must use the worker's reader, so the pointer in `p` is swapped for
            // the run and put back afterwards, whether or not the run was completed.
            p->pReader = &own;
            ok = DoHttpJsonReader(p);
        });
        p->pReader = shared;
        if (!done) {
            p->byFlags &= static_cast<uint8_t>(~JRP_SUCCEEDED);
            p->dwLastError = KRNET_ERR_OPERATION_CANCELLED;
            KRNetSetLastError(KRNET_ERR_OPERATION_CANCELLED);
            return false;
        }
        KRNetSetLastError(p->dwLastError);
        return ok;
    }
    const uint32_t start = GetMsTick();
    p->dwLastError = 0;
    p->byFlags &= static_cast<uint8_t>(~JRP_SUCCEEDED);
    // Without JRP_PARSE_JSON the reply goes to pszRawBody and jsonValue is not filled.
    std::string* raw = (p->byFlags & JRP_PARSE_JSON) ? nullptr : &p->pszRawBody;
    const KRTimingProfile t = KRGetTiming();
    // The pause is scaled by the timing profile: a wait of 200 ms at 50 percent gives 100 ms.
    const int pauseMs = p->TryWaitMs() * t.webRetryPausePercent / 100;
    // The tries share one request's total limit.
    const int totalMs = std::max(1, t.webTotalMs);
    auto leftMs = [&] { return totalMs - static_cast<int>(GetMsTick() - start); };
    bool ok = false;
    while (p->TriesDone() < p->MaxTries()) {
        const int left = leftMs();
        // Zero or less must not reach the request, because Fetch reads it as "no limit of its own"
        // and would allow the full total again. With a total of 30000 and 28000 ms spent, the next
        // try gets 2000.
        if (left <= 0) {
            p->dwLastError = KRNET_ERR_TIMEOUT;
            break;
        }
        bool utf8 = false;
        if (p->pszPostData) {
            ok = p->pReader->PostJson(p->strUrl.c_str(), p->jsonValue, p->pszPostData->c_str(), &utf8, raw,
                                      left);
        } else {
            ok = p->pReader->ReadJson(p->strUrl.c_str(), p->jsonValue, left, &utf8, raw);
        }
        p->byFlags = static_cast<uint8_t>((p->byFlags & ~(JRP_SUCCEEDED | JRP_UTF8)) |
                                          (ok ? JRP_SUCCEEDED : 0) | (utf8 ? JRP_UTF8 : 0));
        // The high four bits count the tries made and the low four are kept: 0x23 becomes 0x33
        // after the third try.
        p->byTries = static_cast<uint8_t>((p->byTries & 0x0F) | ((p->TriesDone() + 1) << 4));
        if (ok) break;
        // A reply that arrived but did not parse leaves KRNET_OK here and is tried again. The code
        // of a failed try stays even if a later one succeeds, so JRP_SUCCEEDED, not this field,
        // tells the outcome.
        p->dwLastError = KRNetGetLastError();
        if (p->dwLastError == KRNET_ERR_CANNOT_CONNECT || p->pReader->Cancelled()) break;
        // No pause follows the last try, and none runs past the time left. The lower bound of 0
        // keeps a negative remainder from turning into a huge unsigned sleep.
        if (pauseMs > 0 && p->TriesDone() < p->MaxTries())
            PreciseSleep(static_cast<unsigned>(std::max(0, std::min(pauseMs, leftMs()))));
    }
    if (!ok) {
        KRLOG("DoHttpJsonReader", 6, "do pJRP->strUrl = %s failed\n", KRMaskUrlSecrets(p->strUrl).c_str());
    }
    // Failures are always written to the log file, successes only when the caller set
    // JRP_LOG_ALWAYS.
    if (!ok || (p->byFlags & JRP_LOG_ALWAYS)) {
        AppLogFilePrintf("Web接口访问%s,FuncNum=%d,TryCount=%d,TryWaitMs=%d,UsedTime=%dms,err=%d",
                         ok ? "成功" : "失败", p->byFuncNum, p->TriesDone(), p->TryWaitMs(),
                         static_cast<int>(GetMsTick() - start), static_cast<int>(p->dwLastError));
    }
    return ok;
}

// The output is still UTF-8: invalid bytes are replaced and no code page conversion is made. Null
// returns false and leaves `out` alone.
bool Utf8ToAnsi(const char* text, std::string& out) {
    if (!text) return false;
    CleanUtf8(text, std::strlen(text), out);
    return true;
}

// A missing key, a null key or a value that is no object gives the shared null value, so lookups
// can be chained without checks. A found member is a reference into `obj` and lives no longer than
// it.
const Json::Value& JsonMember(const Json::Value& obj, const char* key) {
    if (!obj.isObject() || !key) return Json::Value::nullSingleton();
    const Json::Value* found = obj.find(key, key + std::strlen(key));
    return found ? *found : Json::Value::nullSingleton();
}

// Copies the full length, zero bytes included. False means the value is not a string, and `out` is
// then unchanged.
bool JsonCopyString(const Json::Value& value, std::string& out) {
    if (!value.isString()) return false;
    const char* b = nullptr;
    const char* e = nullptr;
    if (!value.getString(&b, &e)) {
        out.clear();
        return true;
    }
    out.assign(b, e);
    return true;
}

bool JsonGetString(const Json::Value& value, std::string& out, bool convert) {
    if (!value.isString()) return false;
    if (!convert) return JsonCopyString(value, out);
    const char* b = nullptr;
    const char* e = nullptr;
    if (!value.getString(&b, &e)) {
        out.clear();
        return true;
    }
    // The text ends at a zero byte, as it would in a C string.
    const void* nul = std::memchr(b, 0, static_cast<size_t>(e - b));
    // Differs from the plain copy in two ways: "ab", a zero byte and "cd" give just "ab", and
    // invalid UTF-8 is replaced.
    CleanUtf8(b, nul ? static_cast<size_t>(static_cast<const char*>(nul) - b) : static_cast<size_t>(e - b),
              out);
    return true;
}

uint32_t JsonToUInt(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue: {
            // Above the 32-bit signed range counts as "not a number here".
            const Json::LargestInt v = value.asLargestInt();
            // JsonCpp's parser stores 3000000000 as a signed 64-bit number, so it arrives here and
            // gives 0. Negative numbers wrap: -1 becomes 4294967295.
            return v > 2147483647 ? 0 : static_cast<uint32_t>(v);
        }
        case Json::stringValue: {
            const std::string s = value.asString();
            // Leading digits are enough: "12abc" gives 12, and text without a number gives 0.
            return s.empty() ? 0 : static_cast<uint32_t>(std::strtol(s.c_str(), nullptr, 10));
        }
        default:
            return 0;
    }
}

// The wrap of negative numbers is undone by the cast, so -1 comes back as -1.
int32_t JsonToInt(const Json::Value& value) {
    return static_cast<int32_t>(JsonToUInt(value));
}

double JsonToDouble(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
            // Integers are cut to 32 unsigned bits before the conversion, so 3000000000 is kept
            // here although JsonToUInt gives 0 for it.
            return static_cast<double>(static_cast<uint32_t>(value.asLargestInt()));
        case Json::uintValue:
            return static_cast<double>(static_cast<uint32_t>(value.asLargestUInt()));
        case Json::realValue:
            return value.asDouble();
        case Json::stringValue: {
            const std::string s = value.asString();
            return s.empty() ? 0.0 : std::strtod(s.c_str(), nullptr);
        }
        default:
            return 0.0;
    }
}

// `form` says how far the text is read: 1 to the day, 2 to the hour, 3 to the minute, 4 to the
// second. Fields not read stay 0. The result is local time, or -1 when mktime cannot represent it.
time_t ParseDateTime(const char* text, int form) {
    int v[6] = {0, 0, 0, 0, 0, 0};
    if (text) {
        switch (form) {
            case 1:
                std::sscanf(text, "%d-%d-%d", &v[0], &v[1], &v[2]);
                break;
            case 2:
                std::sscanf(text, "%d-%d-%d %d", &v[0], &v[1], &v[2], &v[3]);
                break;
            case 3:
                std::sscanf(text, "%d-%d-%d %d:%d", &v[0], &v[1], &v[2], &v[3], &v[4]);
                break;
            case 4:
                std::sscanf(text, "%d-%d-%d %d:%d:%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
                break;
            default:
                break;
        }
    }
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so year 2024 becomes 124 and month 3
    // becomes 2. Days are not checked: mktime carries an excess over, turning 30 February into 1
    // or 2 March.
    t.tm_year = v[0] - 1900;
    t.tm_mon = v[1] - 1;
    t.tm_mday = v[2];
    t.tm_hour = v[3];
    t.tm_min = v[4];
    t.tm_sec = v[5];
    // Lets mktime work out whether daylight saving time was in force; 0 would claim standard time
    // and could shift summer times by an hour.
    t.tm_isdst = -1;
    return mktime(&t);
}
