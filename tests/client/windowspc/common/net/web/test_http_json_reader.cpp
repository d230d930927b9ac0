// The web-service reader, the request record's retry loop and the reply
// conversions, against the fake web service on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>

#include "HttpJsonReader.h"
#include "KRTestLogCapture.h"
#include "RawHttp.h"
#include "WebTestKit.h"

using fakeweb::Reply;
using ::testing::HasSubstr;

namespace {

// Every byte here is a UTF-8 lead byte with no continuation byte after it, so a strict UTF-8
// reading finds four separate errors. The charset test relies on that: four bad bytes, four
// replacement characters.
const char kGbkChinese[] = "\xD6\xD0\xCE\xC4";  // "中文" in GBK
const char kUtf8Chinese[] = "中文";

// Takes the JSON reply and then overwrites its content type, so a test can pair any body with any
// charset label, even a wrong one.
Reply Typed(const std::string& body, const std::string& type) {
    Reply r = Reply::Json(body);
    r.contentType = type;
    return r;
}

// A loopback port with nothing listening on it.
int ClosedPort() {
    // The zeroed address leaves the port at 0, which makes the system pick a free one at bind;
    // getsockname then reads back which. The socket never listens and is closed before the return,
    // so a connection to that port is refused.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    // The port is stored in network byte order, and callers print it into a URL, so it has to be
    // turned back to host order.
    return ntohs(a.sin_port);
}

}  // namespace

using HttpJsonReaderTest = WebTest;

TEST(HttpJsonReaderUrl, ServerAndPathJoinAsTheServiceExpects) {
    struct Case {
        const char* server;
        const char* path;
        const char* url;
    } cases[] = {
        {"web.example", "/pc/index.php?a=x", "http://web.example/pc/index.php?a=x"},
        {"web.example", "pc/index.php?a=x", "http://web.example/pc/index.php?a=x"},
        {"127.0.0.1:8080", "/x", "http://127.0.0.1:8080/x"},
        {"127.0.0.1:8080", "x", "http://127.0.0.1:8080/x"},
        {"https://web.example:8443", "/x", "https://web.example:8443/x"},
        {"http://web.example", "x", "http://web.example/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(CHttpJsonReader::BuildUrl(c.server, c.path), c.url) << c.path;
}

TEST_F(HttpJsonReaderTest, PathsWithAndWithoutSlashReachTheAction) {
    web.SetAction("ping", Reply::Json(R"({"error":0,"n":1})"));
    CHttpJsonReader reader(server.c_str());
    for (const char* path : {"/pc/index.php?a=ping", "pc/index.php?a=ping"}) {
        Json::Value v;
        EXPECT_TRUE(reader.ReadJson(path, v)) << path;
        EXPECT_EQ(v["n"].asInt(), 1);
    }
    // Both spellings hit the same action, one request each; a third would mean that a successful
    // read had been repeated.
    EXPECT_EQ(web.Count("ping"), 2);
}

TEST_F(HttpJsonReaderTest, EmptyPathOrFormFailsWithoutTraffic) {
    CHttpJsonReader reader(server.c_str());
    Json::Value v;
    EXPECT_FALSE(reader.ReadJson("", v));
    EXPECT_FALSE(reader.ReadJson(nullptr, v));
    EXPECT_FALSE(reader.PostJson("/pc/index.php?a=x", v, ""));
    EXPECT_FALSE(reader.PostJson("/pc/index.php?a=x", v, nullptr));
    // A false result alone could also come from a failed request. The empty request list proves
    // that the arguments were turned down before anything was sent.
    EXPECT_TRUE(web.Requests().empty());
}

TEST_F(HttpJsonReaderTest, TimedOutGetFailsAndLogsTheMaskedUrl) {
    Reply slow = Reply::Json(R"({"error":0})");
    // The reply is held back for 60 s while the read below allows 200 ms, so the limit given to
    // the call must end it.
    slow.delayMs = 60000;
    web.SetAction("slow", slow);
    KRStdoutLogCapture cap(0x7F);
    CHttpJsonReader reader(server.c_str());
    Json::Value v;
    EXPECT_FALSE(reader.ReadJson("/pc/index.php?a=slow&uid=7&psw=0123abcd", v, 200));
    EXPECT_EQ(KRNetGetLastError(), KRNET_ERR_TIMEOUT);
    // Just the value of psw is replaced; the action and uid stay readable, so the log line still
    // tells which request failed.
    const std::string masked = Url("/pc/index.php?a=slow&uid=7&psw=***");
    EXPECT_TRUE(cap.Has("CVentrelApp", "GetUrlContent超时. strURL = " + masked));
    EXPECT_THAT(LogText(), HasSubstr("GetUrlContent超时. strURL = " + masked));
    // Finding the masked line does not rule out a second line with the plain URL, so both outputs
    // are also searched for the secret itself.
    EXPECT_EQ(cap.All().find("0123abcd"), std::string::npos);
    EXPECT_EQ(LogText().find("0123abcd"), std::string::npos);
}

TEST_F(HttpJsonReaderTest, PostSendsExactlyTheFormAndFollowsNoRedirect) {
    web.SetAction("save", Reply::Json(R"({"error":0})"));
    CHttpJsonReader reader(server.c_str());
    Json::Value v;
    // The form is already percent-encoded and must go out untouched. It is 20 characters long, so
    // a content length of 21 would mean the string's terminator was sent too.
    const std::string form = "uid=7&text=%E4%B8%AD";
    ASSERT_TRUE(reader.PostJson("/pc/index.php?a=save", v, form.c_str()));
    auto reqs = web.Requests();
    // Stops the test here if nothing arrived, since the checks below index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, form);  // no terminating zero byte
    EXPECT_EQ(reqs[0].Header("content-length"), std::to_string(form.size()));
    EXPECT_EQ(reqs[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[0].Header("accept"), "*/*");

    // The first POST already counted as a "save"; without this reset the zero expected below could
    // not show that the redirect was left alone.
    web.ClearRequests();
    web.SetAction("moved", Reply::Redirect("/pc/index.php?a=save"));
    // For a POST the redirect itself is the failure: the form must not be sent again to the new
    // address.
    EXPECT_FALSE(reader.PostJson("/pc/index.php?a=moved", v, form.c_str()));
    EXPECT_EQ(web.Count("save"), 0);
    EXPECT_EQ(web.Count("moved"), 1);
}

TEST_F(HttpJsonReaderTest, GetFollowsRedirectsWithinHttpOnly) {
    web.SetAction("target", Reply::Json(R"({"error":0,"n":2})"));
    web.SetPath("/to-http", Reply::Redirect("/pc/index.php?a=target"));
    // Nothing listens on this port, so a reader that did follow the link would report a failed
    // connection instead of the scheme error checked below.
    web.SetPath("/to-ftp", Reply::Redirect("ftp://127.0.0.1:" + std::to_string(ClosedPort()) + "/x"));
    web.SetPath("/to-file", Reply::Redirect("file:///etc/passwd"));
    CHttpJsonReader reader(server.c_str());
    Json::Value v;
    EXPECT_TRUE(reader.ReadJson("/to-http", v));
    EXPECT_EQ(v["n"].asInt(), 2);
    for (const char* path : {"/to-ftp", "/to-file"}) {
        std::string raw;
        // Asking for the raw body takes JSON parsing out of the picture: a followed link would
        // succeed with any text, so the failure has to come from the scheme.
        EXPECT_FALSE(reader.ReadJson(path, v, 0, nullptr, &raw)) << path;
        EXPECT_EQ(KRNetGetLastError(), KRNET_ERR_UNRECOGNIZED_SCHEME) << path;
        EXPECT_TRUE(raw.empty());
    }
}

TEST_F(HttpJsonReaderTest, ByteOrderMarkIsDroppedOnlyAtTheStart) {
    // One mark stands before the JSON and one inside the string value. The first would break
    // parsing, the second is ordinary text and must survive.
    web.SetAction("bom", Reply::Json("\xEF\xBB\xBF{\"t\":\"a\xEF\xBB\xBF\"}"));
    CHttpJsonReader reader(server.c_str());
    Json::Value v;
    ASSERT_TRUE(reader.ReadJson("/pc/index.php?a=bom", v));
    EXPECT_EQ(v["t"].asString(), "a\xEF\xBB\xBF");
    std::string raw;
    // Raw mode and POST are checked as well, because both must drop the leading mark just as the
    // parsed GET does.
    ASSERT_TRUE(reader.ReadJson("/pc/index.php?a=bom", v, 0, nullptr, &raw));
    EXPECT_EQ(raw, "{\"t\":\"a\xEF\xBB\xBF\"}");
    ASSERT_TRUE(reader.PostJson("/pc/index.php?a=bom", v, "x=1"));
    EXPECT_EQ(v["t"].asString(), "a\xEF\xBB\xBF");
}

TEST_F(HttpJsonReaderTest, Utf8FlagFollowsTheContentType) {
    struct Case {
        const char* type;
        bool utf8;
    } cases[] = {
        {"text/html; charset=utf-8", true},
        {"application/json;charset=UTF-8", true},
        {"application/json", false},
        {"utf-8", false},  // must come after the first character
        {"xutf-8", true},
        {"text/plain; charset=gbk", false},
    };
    CHttpJsonReader reader(server.c_str());
    for (const auto& c : cases) {
        // The rule is tried first on its own, then through a real reply. It ignores case and wants
        // a match after position 0: "xutf-8" matches at 1 and counts, "utf-8" matches at 0 and
        // does not.
        EXPECT_EQ(ContentTypeNamesUtf8(c.type), c.utf8) << c.type;
        web.SetAction("typed", Typed(R"({"error":0})", c.type));
        Json::Value v;
        // Starts from the opposite of the expected value, so a reader that never writes the flag
        // fails the case.
        bool utf8 = !c.utf8;
        EXPECT_TRUE(reader.ReadJson("/pc/index.php?a=typed", v, 0, &utf8)) << c.type;
        EXPECT_EQ(utf8, c.utf8) << c.type;
    }
}

TEST_F(HttpJsonReaderTest, RawBodyModeKeepsAnyTextParsedModeNeedsJson) {
    struct Case {
        const char* body;
        bool parsed;
        bool raw;
    } cases[] = {
        {"{\"error\":0}", true, true},
        {"not json at all", false, true},
        {"{\"error\":", false, true},
        {"", false, false},
    };
    CHttpJsonReader reader(server.c_str());
    for (const auto& c : cases) {
        web.SetAction("body", Reply::Json(c.body));
        Json::Value v;
        std::string raw;
        // Each body is fetched twice, once to be parsed and once as raw text. Cut-off JSON fails
        // the first and passes the second; an empty body fails both.
        EXPECT_EQ(reader.ReadJson("/pc/index.php?a=body", v), c.parsed) << c.body;
        EXPECT_EQ(reader.ReadJson("/pc/index.php?a=body", v, 0, nullptr, &raw), c.raw) << c.body;
        if (c.raw) {
            EXPECT_EQ(raw, c.body);
        }
    }
}

TEST_F(HttpJsonReaderTest, CharsetOfTheReplyDecidesHowBytesAreRead) {
    struct Case {
        const char* type;
        std::string text;
        std::string expect;
    } cases[] = {
        // GBK under a UTF-8 label: the bad bytes become replacement characters.
        {"application/json; charset=utf-8", kGbkChinese, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // No label: GBK is converted, UTF-8 kept.
        {"application/json", kGbkChinese, kUtf8Chinese},
        {"application/json", kUtf8Chinese, kUtf8Chinese},
        {"application/json; charset=utf-8", kUtf8Chinese, kUtf8Chinese},
    };
    CHttpJsonReader reader(server.c_str());
    for (const auto& c : cases) {
        // The bytes go into the JSON unescaped, so the reader has just the label and the bytes
        // themselves to judge the encoding by.
        web.SetAction("text", Typed("{\"t\":\"" + c.text + "\"}", c.type));
        Json::Value v;
        ASSERT_TRUE(reader.ReadJson("/pc/index.php?a=text", v)) << c.type;
        std::string out;
        // This conversion sees the value but not the label. Unlabelled GBK must therefore already
        // be UTF-8 by now, or it would end as four replacement characters like the first case.
        ASSERT_TRUE(JsonGetString(v["t"], out, true));
        EXPECT_EQ(out, c.expect) << c.type;
    }
}

TEST_F(HttpJsonReaderTest, StalledServerEndsAtTheStallLimit) {
    SetStallMs(300);
    Reply stalled = Reply::Json(R"({"error":0})");
    stalled.delayMs = 120000;
    web.SetAction("stall", stalled);
    CHttpJsonReader reader(server.c_str());
    JsonReaderParam p;
    p.pReader = &reader;
    p.strUrl = "/pc/index.php?a=stall";
    // Set by hand in place of SetStandard, so the stall is waited out once and not once per try.
    p.byTries = 1;
    p.byFlags = JRP_PARSE_JSON;
    EXPECT_FALSE(DoHttpJsonReader(&p));
    EXPECT_EQ(p.dwLastError, KRNET_ERR_TIMEOUT);

    // Data that stops mid-body counts as a stall too.
    Reply halfway = Reply::Json(R"({"error":0,"pad":"................"})");
    // The pause comes after part of the body has been sent, so the limit has to cover gaps between
    // data as well as the wait for the first byte.
    halfway.midBodyDelayMs = 120000;
    web.SetAction("halfway", halfway);
    Json::Value v;
    EXPECT_FALSE(reader.ReadJson("/pc/index.php?a=halfway", v));
    EXPECT_EQ(KRNetGetLastError(), KRNET_ERR_TIMEOUT);
}

// A peer that sends a byte now and then never stalls; the total limit ends
// the request, and the tries of one call share that limit.
TEST_F(HttpJsonReaderTest, TricklingReplyEndsAtTheTotalLimit) {
    // Reads the whole profile, changes one value and writes it back, so the other timings, the
    // stall limit among them, stay as they were.
    KRTimingProfile t = KRGetTiming();
    t.webTotalMs = 300;
    KRSetTiming(t);
    fakeweb::RawHttp trickle;  // 200 bytes, one per 50 ms: 10 s a reply
    const int p = trickle.Start(fakeweb::RawHttp::Mode::Trickle,
                                R"({"error":0,"pad":")" + std::string(180, '.') + R"("})");
    ASSERT_GT(p, 0);
    // The joined address string is gone after this statement, so the reader must hold its own copy
    // for the requests that follow.
    CHttpJsonReader reader(("127.0.0.1:" + std::to_string(p)).c_str());
    const auto start = std::chrono::steady_clock::now();
    Json::Value v;
    EXPECT_FALSE(reader.ReadJson("/pc/index.php?a=t", v));
    EXPECT_EQ(KRNetGetLastError(), KRNET_ERR_TIMEOUT);
    // Five seconds leaves a slow machine ample room over the 300 ms limit, yet is half of the 10 s
    // the full reply would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    JsonReaderParam req;
    req.pReader = &reader;
    req.strUrl = "/pc/index.php?a=t";
    // This setup allows five tries, as the empty-reply test shows, so a count of one below comes
    // from the used-up time and not from a low try limit.
    req.SetStandard(4);
    EXPECT_FALSE(DoHttpJsonReader(&req));
    EXPECT_EQ(req.dwLastError, KRNET_ERR_TIMEOUT);
    // The first try used the call's whole limit: no second one.
    EXPECT_EQ(req.TriesDone(), 1);
    // A POST is bound alike.
    Json::Value posted;
    EXPECT_FALSE(reader.PostJson("/pc/index.php?a=t", posted, "a=1"));
    EXPECT_EQ(KRNetGetLastError(), KRNET_ERR_TIMEOUT);
}

TEST_F(HttpJsonReaderTest, EmptyReplyIsAskedForEveryTry) {
    web.SetAction("empty", Reply::Json(""));
    CHttpJsonReader reader(server.c_str());
    JsonReaderParam p;
    p.pReader = &reader;
    p.strUrl = "/pc/index.php?a=empty&psw=secret";
    p.SetStandard(7);
    EXPECT_FALSE(DoHttpJsonReader(&p));
    // An empty body is treated as a failure worth repeating, so all the tries are spent, unlike
    // with a refused connection.
    EXPECT_EQ(web.Count("empty"), 5);
    EXPECT_EQ(p.TriesDone(), 5);
    EXPECT_EQ(p.byFlags & JRP_SUCCEEDED, 0);
    EXPECT_EQ(p.byFlags & JRP_UTF8, JRP_UTF8);  // the label counts even for an empty body
    // The used time varies from run to run and is matched by pattern. err=0 is right here: each
    // exchange worked at network level and just brought no content.
    const std::regex line("Web接口访问失败,FuncNum=7,TryCount=5,TryWaitMs=50,UsedTime=[0-9]+ms,err=0");
    EXPECT_TRUE(std::regex_search(LogText(), line)) << LogText();
}

TEST_F(HttpJsonReaderTest, RefusedServerIsAskedOnce) {
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
    CHttpJsonReader reader(closed.c_str());
    KRStdoutLogCapture cap(0x7F);
    JsonReaderParam p;
    p.pReader = &reader;
    p.strUrl = "/pc/index.php?a=x&psw=secret";
    p.SetStandard(3);
    EXPECT_FALSE(DoHttpJsonReader(&p));
    // A refused connection ends the loop at once, although the standard setup would allow five
    // tries.
    EXPECT_EQ(p.TriesDone(), 1);
    EXPECT_EQ(p.dwLastError, KRNET_ERR_CANNOT_CONNECT);
    EXPECT_TRUE(cap.Has("DoHttpJsonReader", "do pJRP->strUrl = /pc/index.php?a=x&psw=*** failed"));
    // The path is logged on failure with its password parameter, so the capture is searched for
    // the plain value as well.
    EXPECT_EQ(cap.All().find("secret"), std::string::npos);
    EXPECT_THAT(LogText(), HasSubstr("FuncNum=3,TryCount=1,TryWaitMs=50,"));
    EXPECT_THAT(LogText(), HasSubstr(",err=12029"));
}

TEST_F(HttpJsonReaderTest, OutcomeFlagsAndTheLogLine) {
    struct Case {
        const char* type;
        const char* body;
        uint8_t flags;       // given
        uint8_t outcome;     // bits 3 and 4 afterwards
        // A success is logged just when JRP_LOG_ALWAYS is given; the failing case is logged
        // without it.
        const char* logged;  // substring of the log file, or null for no line
    } cases[] = {
        {"application/json; charset=utf-8", R"({"error":0})", JRP_PARSE_JSON | JRP_LOG_ALWAYS,
         JRP_SUCCEEDED | JRP_UTF8, "Web接口访问成功,FuncNum=9,TryCount=1,"},
        {"application/json", R"({"error":0})", JRP_PARSE_JSON, JRP_SUCCEEDED, nullptr},
        {"text/plain; charset=utf-8", "plain text", 0, JRP_SUCCEEDED | JRP_UTF8, nullptr},
        {"text/plain; charset=utf-8", "plain text", JRP_PARSE_JSON, JRP_UTF8,
         "Web接口访问失败,FuncNum=9,TryCount=2,"},
    };
    CHttpJsonReader reader(server.c_str());
    for (const auto& c : cases) {
        // Empties the log before each case; otherwise a line left by an earlier case could satisfy
        // this one, or spoil a case that expects none.
        std::ofstream(logPath, std::ios::trunc).close();
        web.SetAction("f", Typed(c.body, c.type));
        JsonReaderParam p;
        p.pReader = &reader;
        p.strUrl = "/pc/index.php?a=f";
        p.byFuncNum = 9;
        // With two tries the last case shows a retry: "plain text" fails to parse both times,
        // hence TryCount=2 in its line.
        p.byTries = 2;
        p.wTryWaitMs = 1;
        p.byFlags = c.flags | JRP_SUCCEEDED;  // stale bits are cleared
        // The return value is not looked at, since the cases mix success and failure; the flags
        // carry the outcome.
        DoHttpJsonReader(&p);
        EXPECT_EQ(p.byFlags & (JRP_SUCCEEDED | JRP_UTF8), c.outcome) << c.body;
        if (c.logged) {
            EXPECT_THAT(LogText(), HasSubstr(c.logged));
        } else {
            EXPECT_EQ(LogText().find("Web接口访问"), std::string::npos) << c.body;
        }
        // The raw body is compared just where parsing was not asked for and the request succeeded,
        // which holds for the third case alone.
        if (!(c.flags & JRP_PARSE_JSON) && (c.outcome & JRP_SUCCEEDED)) {
            EXPECT_EQ(p.pszRawBody, c.body);
        }
    }
}

// A parameter is masked by its whole name, so "mypsw" and "pswd" are left alone while a repeated
// psw is masked each time. An empty value also becomes ***, which hides that it was empty.
TEST(HttpJsonReaderMask, SecretsInUrlsAreMasked) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a?a=login&password=abc&x=1", "/a?a=login&password=***&x=1"},
        {"/a?psw=abc", "/a?psw=***"},
        {"/a?uid=1&pwd=abc&x=2", "/a?uid=1&pwd=***&x=2"},
        {"/a?uid=1&psw=abc&psw=def", "/a?uid=1&psw=***&psw=***"},
        {"/a?mypsw=abc&pswd=1", "/a?mypsw=abc&pswd=1"},
        {"/a?psw=", "/a?psw=***"},
        {"/no/query", "/no/query"},
    };
    for (const auto& c : cases) EXPECT_EQ(KRMaskUrlSecrets(c.in), c.out) << c.in;
}

TEST(HttpJsonReaderConvert, JsonToUInt) {
    // Parsing and conversion work on local text, so the server name is never contacted.
    CHttpJsonReader reader("unused");
    struct Case {
        const char* json;
        // Zero also stands for whatever cannot be converted: fractions, null, booleans and numbers
        // above 2147483647. A caller cannot tell these from a real 0.
        uint32_t value;
    } cases[] = {
        {"7", 7},
        {"\"3\"", 3},
        {"2147483647", 2147483647u},
        {"2147483648", 0},
        {"4294967296", 0},
        {"1.5", 0},
        {"null", 0},
        {"\"\"", 0},
        {"true", 0},
        {"-1", 0xFFFFFFFFu},  // a negative "error" must not read as success
    };
    for (const auto& c : cases) {
        Json::Value v;
        ASSERT_TRUE(reader.Parse((std::string("{\"v\":") + c.json + "}").c_str(), v)) << c.json;
        EXPECT_EQ(JsonToUInt(v["v"]), c.value) << c.json;
        // The signed form must agree bit for bit: 0xFFFFFFFF becomes -1.
        EXPECT_EQ(JsonToInt(v["v"]), static_cast<int32_t>(c.value)) << c.json;
    }
}

TEST(HttpJsonReaderConvert, JsonGetStringWithAndWithoutConversion) {
    // The literal is split because a hex escape swallows every hex digit after it, and "b" is one;
    // "\xFFb" would be a single escape.
    const std::string bad = std::string("a\xFF") + "b";
    Json::Value s(bad);
    std::string out = "old";
    EXPECT_TRUE(JsonGetString(s, out, false));
    EXPECT_EQ(out, bad);
    // With conversion on, the invalid byte turns into the three-byte replacement character, while
    // the text on either side stays.
    EXPECT_TRUE(JsonGetString(s, out, true));
    EXPECT_EQ(out,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_TRUE(JsonGetString(Json::Value(kUtf8Chinese), out, true));
    EXPECT_EQ(out, kUtf8Chinese);
    // A fresh marker: both calls below fail on a value that is no string, and a failure must leave
    // the caller's text as it was.
    out = "kept";
    EXPECT_FALSE(JsonGetString(Json::Value(5), out, true));
    EXPECT_FALSE(JsonCopyString(Json::Value(Json::nullValue), out));
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(Utf8ToAnsi(nullptr, out));
    // Empty text is valid input, unlike null: the call succeeds and overwrites "kept" with
    // nothing.
    EXPECT_TRUE(Utf8ToAnsi("", out));
    EXPECT_EQ(out, "");
}

TEST(HttpJsonReaderConvert, ParseDateTimeForms) {
    // Expected times go through mktime in local time, so the test holds in any time zone. Years
    // count from 1900 and months from 0, so March 2026 is stored as 126 and 2.
    auto local = [](int y, int mo, int d, int h, int mi, int s) {
        struct tm t = {};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
        // Lets mktime work out whether daylight saving applies on that date; 0 would claim that it
        // does not.
        t.tm_isdst = -1;
        return mktime(&t);
    };
    const char* text = "2026-03-01 09:08:07";
    // The second argument sets how much is kept: 1 the date, 2 also the hour, 3 the minute, 4 the
    // second. Finer parts become zero.
    EXPECT_EQ(ParseDateTime(text, 1), local(2026, 3, 1, 0, 0, 0));
    EXPECT_EQ(ParseDateTime(text, 2), local(2026, 3, 1, 9, 0, 0));
    EXPECT_EQ(ParseDateTime(text, 3), local(2026, 3, 1, 9, 8, 0));
    EXPECT_EQ(ParseDateTime(text, 4), local(2026, 3, 1, 9, 8, 7));
    // A missing time of day counts as midnight, even when seconds are asked for.
    EXPECT_EQ(ParseDateTime("2026-03-01", 4), local(2026, 3, 1, 0, 0, 0));
}

TEST(HttpJsonReaderConvert, ParseCollectsCommentsAndRefusesEmpty) {
    CHttpJsonReader reader("unused");
    Json::Value v;
    EXPECT_FALSE(reader.Parse(nullptr, v));
    EXPECT_FALSE(reader.Parse("", v));
    ASSERT_TRUE(reader.Parse("// head\n{\"a\":1}", v));
    // The comment must be kept with the value and not merely skipped, so the parser has to run
    // with comment collection on.
    EXPECT_TRUE(v.hasComment(Json::commentBefore));
    // Nesting past the parser's limit fails instead of throwing.
    EXPECT_FALSE(reader.Parse(std::string(5000, '[').c_str(), v));
}

TEST_F(HttpJsonReaderTest, CopiesRunOnTheirOwnThreads) {
    web.SetAction("ping", Reply::Json(R"({"error":0})"));
    CHttpJsonReader main(server.c_str());
    std::vector<std::thread> threads;
    // Four threads add to this counter at the same time, so it must be atomic.
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            // Each thread makes its own copy and reads through that. The shared reader is just
            // copied from while the threads run.
            CHttpJsonReader mine(main);
            for (int k = 0; k < 5; ++k) {
                Json::Value v;
                ok += mine.ReadJson("/pc/index.php?a=ping", v) ? 1 : 0;
            }
        });
    }
    // The threads hold references to these locals, so they must end before the total is read and
    // before the test returns.
    for (auto& t : threads) t.join();
    // Four threads with five reads each make 20; a smaller total means that some read failed.
    EXPECT_EQ(ok.load(), 20);
    EXPECT_STREQ(CHttpJsonReader(main).GetServer(), server.c_str());
}
