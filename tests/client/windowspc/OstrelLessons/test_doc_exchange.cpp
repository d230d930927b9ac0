// The page exchange against three fake document servers (web server, cache
// servers 1 and 2), each with its own store and request log: the queries of
// every action, uploads and their retries, the uploaded notice, annotated
// pages and PAGE_OUT, the document list, page and cache downloads, and the
// paths a server may not send the program to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "DocTestKit.h"
#include "FakeWeb.h"
#include "KRNetCommon.h"
#include "KRTestGui.h"
#include "KRTestTempIni.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "NoteDocimgUpdata.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Teacher and login share the value 1001, so uid=1001 in the expected queries fits either of them.
constexpr uint32_t kRoom = 31, kTeacher = 1001, kLogin = 1001;
const char kDigest[] = "e10adc3949ba59abbe56e057f20f883e";
// Above 2^53 and odd, so an id that passed through 32 bits or a double on its way would come out
// changed.
const GSID kId = GSID::FromValue(133000000000000001ULL);

// Collects the ids of the upload notices and answers 0 to every message. The vector has no lock,
// unlike DocExchange::sent, so the message has to be handled on the thread that reads it.
class NoticeWnd : public krgui::KRWnd<QObject> {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_NOTE_OFFICE_UPLOADED) notices.push_back(GSID::FromParams(wParam, lParam));
        return 0;
    }
    std::vector<GSID> notices;
};

// One call of the room sender, with its own copy of the payload so it can be checked after the
// call has returned.
struct SentMessage {
    uint16_t type;
    uint32_t p1, p2;
    std::vector<uint8_t> payload;
};

// ASSERT_TRUE needs a void function, and a failure leaves this helper alone, not the calling test.
// JPEG is lossy, so colours read back later are compared with a tolerance.
void WriteJpeg(const std::string& path, int w, int h, QRgb color) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(color);
    ASSERT_TRUE(img.save(QString::fromStdString(path), "JPEG", 75)) << path;
}

// A file that cannot be opened reads as an empty string, so comparing two results means something
// only if one of the files is known to exist.
std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Each test builds its exchange with Make or MakeAll after SetUp has started the servers. Index 0
// is the web server, 1 and 2 the cache servers, in web, host and the store folders alike.
class DocExchange : public KRTempDirTest {
protected:
    DocExchange() : KRTempDirTest("kr_docx_") {}

    void SetUp() override {
        KRTempDirTest::SetUp();
        // A fatal failure in the base SetUp returns here normally, so it has to be asked for
        // before dir is used.
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        // A proxy set in the environment of the test machine could otherwise catch the requests
        // meant for the local servers.
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        servers.Start(dir, 3000);
    }
    void TearDown() override {
        // The exchange goes first: its queued work still talks to the servers, reads files below
        // dir and calls the room sender.
        ex.reset();
        servers.Stop();
        KRTempDirTest::TearDown();
    }

    // Replaces an earlier exchange, which is destroyed by the assignment. The sender writes to
    // members of this fixture and takes sentLock, since it may run on another thread than the
    // test.
    void Make(const std::string& cacheIps) {
        ex = servers.Exchange(cacheIps, kRoom, kTeacher, kLogin, kDigest);
        ex->SetRoomSender([this](uint16_t type, uint32_t p1, uint32_t p2, const std::vector<uint8_t>& payload) {
            std::lock_guard<std::mutex> lk(sentLock);
            sent.push_back({type, p1, p2, payload});
        });
    }
    // The web server is not part of the cache list; the exchange puts it in front itself, as the
    // ServerList check in the first queue test shows.
    void MakeAll() { Make(host[1] + "|" + host[2]); }

    // The targets of an action or path at one server, in order.
    std::vector<std::string> Targets(int server, const std::string& what) const {
        std::vector<std::string> out;
        // A leading "/" selects by path, as in "/slow/0000.jpg"; other text is compared with the
        // "a" parameter of /pc/index.php, as in "SaveCacheInfo".
        for (const auto& r : web[server].Requests())
            if ((what[0] == '/' && r.path == what) || (r.path == "/pc/index.php" && r.Param("a") == what))
                out.push_back(r.target);
        return out;
    }
    size_t SentCount() {
        std::lock_guard<std::mutex> lk(sentLock);
        return sent.size();
    }

    doctest::DocServers servers;
    // Both references alias the arrays inside servers, so they have to be declared after it.
    fakeweb::FakeWeb (&web)[3] = servers.web;
    std::string (&host)[3] = servers.host;
    // Declared before sentLock and sent, hence destroyed after them. The reset in TearDown is what
    // keeps the sender from touching members that are already gone.
    std::unique_ptr<CNoteDocimgUpdata> ex;
    std::mutex sentLock;
    std::vector<SentMessage> sent;
};

// Plain functions ---------------------------------------------------------------------

TEST(DocExchangeText, ServerListNamesAndIndices) {
    using L = std::vector<std::string>;
    // "null" in either case and an empty text mean no cache server, and empty pieces between bars
    // are dropped. An empty web server is dropped too, so c1 then moves up to index 0.
    const struct {
        const char* web;
        const char* cache;
        L want;
    } lists[] = {
        {"w:1", "null", {"w:1"}},
        {"w:1", "NULL", {"w:1"}},
        {"w:1", "", {"w:1"}},
        {"w:1", "c1", {"w:1", "c1"}},
        {"w:1", "c1|c2", {"w:1", "c1", "c2"}},
        {"w:1", "|c1||c2|", {"w:1", "c1", "c2"}},
        {"", "c1", {"c1"}},
    };
    for (const auto& c : lists)
        EXPECT_EQ(CNoteDocimgUpdata::BuildServerList(c.web, c.cache), c.want) << c.web << " " << c.cache;

    // tm_year counts from 1900 and tm_mon from 0, so this is 6 December 2026, 07:08:09. The stamp
    // becomes 20261206070809 followed by 25, the page 4 becomes 004, and the largest id shows that
    // it is printed unsigned.
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 6;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    EXPECT_EQ(CNoteDocimgUpdata::CachePictureName(31, GSID::FromValue(0xFFFFFFFFFFFFFFFFULL), 4, t, 25),
              "{31_18446744073709551615_004_2026120607080925}.jpg");

    // Four or more digits followed by exactly ".jpg" give an index; three digits, another
    // extension or a trailing ".part" give -1. So half-written files and covers are not taken for
    // pages.
    const struct {
        const char* name;
        int index;
    } names[] = {{"0000.jpg", 0}, {"0003.jpg", 3}, {"1999.jpg", 1999}, {"12345.jpg", 12345}, {"003.jpg", -1},
                 {"0003.png", -1}, {"a003.jpg", -1}, {"0003.jpg.part", -1}, {".jpg", -1}};
    for (const auto& n : names) EXPECT_EQ(CNoteDocimgUpdata::PageIndexOfName(n.name), n.index) << n.name;

    // With a single server the random number does not matter. With three, the numbers 0 to 49
    // reach 1 and 2 but never 0, so the web server is left out when there are cache servers.
    EXPECT_EQ(CNoteDocimgUpdata::ChooseServerIndex(1, 12345), 0u);
    std::set<size_t> seen;
    for (uint32_t r = 0; r < 50; ++r) seen.insert(CNoteDocimgUpdata::ChooseServerIndex(3, r));
    EXPECT_EQ(seen, (std::set<size_t>{1, 2}));
}

TEST(DocExchangeText, HostilePathsStayOnTheServer) {
    const char* refused[] = {"@other.host/x", "x/0001.jpg", "/a@other.host/x", "/a\\b", "http://other.host/x",
                             "/a/http://other.host", "/a\r\nHost: other", "/a\tb", ""};
    for (const char* p : refused) {
        EXPECT_FALSE(IsSafeServerPath(p)) << p;
        EXPECT_EQ(CNoteDocimgUpdata::ServerUrl("127.0.0.1:80", p), "") << p;
    }
    // The length has to be given: without it the string would end at the zero byte and be the
    // harmless "/a".
    EXPECT_FALSE(IsSafeServerPath(std::string("/a\0b", 4)));
    EXPECT_EQ(CNoteDocimgUpdata::ServerUrl("127.0.0.1:8080", "/docs/1/0003.jpg"), "http://127.0.0.1:8080/docs/1/0003.jpg");
    // A path that looks like a host stays a path of the same host.
    EXPECT_EQ(CNoteDocimgUpdata::ServerUrl("127.0.0.1:8080", "//other.host/x"), "http://127.0.0.1:8080//other.host/x");
    // Cache picture names carry braces, which have to be escaped in a URL; the slashes stay as
    // they are.
    EXPECT_EQ(CNoteDocimgUpdata::ServerUrl("127.0.0.1:8080", "/cache/{1_2}.jpg"),
              "http://127.0.0.1:8080/cache/%7b1_2%7d.jpg");
}

// Queued calls and uploads -------------------------------------------------------------

TEST_F(DocExchange, EveryQueuedCallReachesEveryServerInOrder) {
    // One log over the three servers, in arrival order.
    std::mutex orderLock;
    std::vector<std::pair<int, std::string>> order;
    // The server number is captured by value because the loop variable changes, while the log and
    // its lock are shared by reference.
    for (int s = 0; s < 3; ++s)
        web[s].SetRequestListener([&, s](const fakeweb::RecordedRequest& r) {
            std::lock_guard<std::mutex> lk(orderLock);
            order.emplace_back(s, r.target);
        });
    MakeAll();
    ASSERT_EQ(ex->ServerList(), (std::vector<std::string>{host[0], host[1], host[2]}));
    // The flag is sent as isppt=1 for false and isppt=2 for true, not as 0 and 1.
    ex->InsertDocumentRecord(kId, 12, false);
    ex->InsertDocumentRecord(kId, 3, true);
    ex->SetShellOfficeGSID(kId, 800, 600, 0x0000FF, 2);
    EXPECT_EQ(ex->DeleteTempFileByGSID(kRoom, kId), 1);
    ex->DeleteCacheFile(kId, 4);
    const std::string g = GsidText(kId);
    // The digest travels as "pwd" with InsertDocumentRecord but as "psw" with the two delete
    // calls, and SetShellOfficeGSID carries no login. The colour 0x0000FF goes out in decimal, as
    // 255.
    const std::vector<std::string> want = {
        "/pc/index.php?a=InsertDocumentRecord&roomid=31&file_gsid=" + g + "&count=12&isppt=1&uid=1001&pwd=" + kDigest,
        "/pc/index.php?a=InsertDocumentRecord&roomid=31&file_gsid=" + g + "&count=3&isppt=2&uid=1001&pwd=" + kDigest,
        "/pc/index.php?a=SetShellOfficeGSID&roomid=31&gsid=" + g + "&width=800&height=600&color=255&tools=2",
        "/pc/index.php?a=DeleteTempFileByGSID&roomid=31&gsid=" + g + "&uid=1001&psw=" + kDigest,
        "/pc/index.php?a=DeleteCacheFile&roomid=31&gsid=" + g + "&seq=4&uid=1001&psw=" + kDigest,
    };
    for (int s = 0; s < 3; ++s) {
        // DeleteCacheFile was queued last and the queue keeps its order, so its arrival means the
        // four calls before it have reached this server too.
        ASSERT_TRUE(web[s].WaitCount("DeleteCacheFile", 1, 10000)) << s;
        std::vector<std::string> got;
        for (const auto& r : web[s].Requests()) got.push_back(r.target);
        EXPECT_EQ(got, want) << "server " << s;
    }
    // The listener runs just after the request is recorded: wait for it too.
    ASSERT_TRUE(krtest::WaitFor([&] {
        std::lock_guard<std::mutex> lk(orderLock);
        return order.size() >= 15;
    }));
    {
        std::lock_guard<std::mutex> lk(orderLock);
        // Five calls to three servers make 15 entries. A call visits all servers before the next
        // one starts: entry 7 is call 7 / 3 = 2, SetShellOfficeGSID, at server 7 % 3 = 1.
        ASSERT_EQ(order.size(), 15u);
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(order[i].first, static_cast<int>(i % 3)) << i;
            EXPECT_EQ(order[i].second, want[i / 3]) << i;
        }
    }
    // The listeners refer to the lock and log of this test, while the servers live on until
    // TearDown.
    for (auto& w : web) w.SetRequestListener(nullptr);
    // The shown document is read back from the web server as 64-bit text.
    EXPECT_EQ(ex->GetShellOfficeGSID(), kId.Value());
    EXPECT_EQ(Targets(0, "GetShellOfficeGSID").back(), "/pc/index.php?a=GetShellOfficeGSID&roomid=31");
    // The value has to be a string of digits that fits 64 bits. A bare number, a missing value, a
    // letter, twenty nines (more than 2^64 - 1) and text that is not JSON all give 0, the same
    // result as a server error.
    const char* bad[] = {R"({"error":0,"value":12})", R"({"error":0})", R"({"error":0,"value":"x1"})",
                         R"({"error":0,"value":"99999999999999999999"})", "not json"};
    for (const char* b : bad) {
        web[0].SetAction("GetShellOfficeGSID", fakeweb::Reply::Json(b));
        EXPECT_EQ(ex->GetShellOfficeGSID(), 0u) << b;
    }
    fakeweb::Reply down = fakeweb::Reply::Json("{}");
    down.status = 500;
    down.body = "oops";
    web[0].SetAction("GetShellOfficeGSID", down);
    EXPECT_EQ(ex->GetShellOfficeGSID(), 0u);
}

TEST_F(DocExchange, NullOrEmptyCacheListMeansTheWebServerOnly) {
    for (const char* ips : {"null", ""}) {
        Make(ips);
        ex->DeleteCacheFile(kId, 1);
        ASSERT_TRUE(web[0].WaitCount("DeleteCacheFile", 1, 5000)) << ips;
        ex.reset();  // the object is gone: nothing more can arrive
        EXPECT_EQ(web[1].Count("DeleteCacheFile") + web[2].Count("DeleteCacheFile"), 0) << ips;
        // Otherwise the request of the first round would satisfy the wait of the second one.
        web[0].ClearRequests();
    }
}

TEST_F(DocExchange, AFailingServerIsTriedSixTimesThenTheNextFollows) {
    MakeAll();
    fakeweb::Reply fail = fakeweb::Reply::Json("down");
    fail.status = 500;
    web[1].SetAction("DeleteCacheFile", fail);
    ex->DeleteCacheFile(kId, 2);
    // Server 2 comes after server 1, so its request means the tries at server 1 are over and the
    // counts can be read without another wait.
    ASSERT_TRUE(web[2].WaitCount("DeleteCacheFile", 1, 10000));
    EXPECT_EQ(web[0].Count("DeleteCacheFile"), 1);
    EXPECT_EQ(web[1].Count("DeleteCacheFile"), 6);
    // An answer with "error" not 0 is not retried.
    fakeweb::DocKnobs k;
    // The HTTP status is fine here and only the answer's "error" is set. Server 0 goes from 1
    // request to 2, so the refused call was sent once, and the next servers still got it.
    k.error = 3;
    web[0].SetDocKnobs(k);
    ex->DeleteCacheFile(kId, 3);
    ASSERT_TRUE(web[2].WaitCount("DeleteCacheFile", 2, 10000));
    EXPECT_EQ(web[0].Count("DeleteCacheFile"), 2);

    // Uploads: the same tries per server.
    fakeweb::DocKnobs up;
    // Far more failures than the six tries, so no try at server 1 succeeds.
    up.failUploads = 100;
    web[1].SetDocKnobs(up);
    const std::string pages = dir + "/pages";
    fs::create_directories(pages);
    WriteJpeg(pages + "/0000.jpg", 40, 30, 0xFF00FF00);
    NoticeWnd wnd;
    ex->UploadPages(kId, pages, "*.jpg", 1, nullptr, wnd.GetSafeHwnd());
    // The notice comes although server 1 never took the page: it says that the work has ended, not
    // that all servers have the document.
    ASSERT_TRUE(krtest::WaitFor([&] { return !wnd.notices.empty(); }, 10s));
    EXPECT_EQ(web[0].Count(fakeweb::kUploadPath), 1);
    EXPECT_EQ(web[1].Count(fakeweb::kUploadPath), 6);
    EXPECT_EQ(web[2].Count(fakeweb::kUploadPath), 1);
    EXPECT_EQ(web[2].StoredPages(GsidText(kId)), (std::vector<std::string>{"0000.jpg"}));
}

TEST_F(DocExchange, ShuffledPageFolderUploadsEachPageUnderItsOwnIndex) {
    MakeAll();
    const std::string pages = dir + "/pages";
    fs::create_directories(pages);
    // Created out of order, with colours that tell the pages apart.
    const int order[] = {3, 0, 4, 1, 2};
    // Pads the index to four digits: 3 gets three zeros and becomes 0003.jpg. The width differs as
    // well as the colour, so a page stored under a wrong index fails the byte comparison below.
    for (int i : order) WriteJpeg(pages + "/" + std::string(4 - std::to_string(i).size(), '0') + std::to_string(i) + ".jpg",
                                  20 + i, 10, qRgb(40 * i, 0, 0));
    // It matches "*.jpg", so the check of the name has to leave it out, not the filter. The count
    // of exactly 5 posts at server 2 shows that it was not sent.
    WriteJpeg(pages + "/cover.jpg", 5, 5, 0xFF000000);  // not a page
    // Cache 1 refuses the middle page for good: the notice still comes once, at the end.
    NoticeWnd wnd;
    web[1].SetPath(fakeweb::kUploadPath, [] {
        fakeweb::Reply r = fakeweb::Reply::Json("{}");
        r.status = 503;
        return r;
    }());
    ex->UploadPages(kId, pages, "*.jpg", 5, nullptr, wnd.GetSafeHwnd());
    ASSERT_TRUE(krtest::WaitFor([&] { return web[2].Count(fakeweb::kUploadPath) == 5 && !wnd.notices.empty(); }, 20s));
    // A condition that never holds makes this a plain wait of 100 ms, giving a second notice the
    // time to show up before the count is checked.
    krtest::WaitFor([] { return false; }, 100ms);
    ASSERT_EQ(wnd.notices.size(), 1u);
    EXPECT_EQ(wnd.notices[0], kId);
    // The 503 is set for the upload path as a whole, so each of the five pages uses up its six
    // tries here, 30 posts in all. Giving up on one page does not stop the next.
    EXPECT_EQ(web[1].Count(fakeweb::kUploadPath), 5 * 6);
    for (int s : {0, 2}) {
        ASSERT_EQ(web[s].StoredPages(GsidText(kId)),
                  (std::vector<std::string>{"0000.jpg", "0001.jpg", "0002.jpg", "0003.jpg", "0004.jpg"}));
        for (int i = 0; i < 5; ++i) {
            const std::string name = "000" + std::to_string(i) + ".jpg";
            // The stored files equal the sources byte for byte: pages are sent as they are and not
            // compressed again.
            EXPECT_EQ(ReadAll(dir + "/store" + std::to_string(s) + "/docs/" + GsidText(kId) + "/" + name),
                      ReadAll(pages + "/" + name))
                << s << " " << name;
        }
    }
    // The parts of every post in order, with the id as unsigned text.
    for (const auto& r : web[0].Requests()) {
        if (r.path != fakeweb::kUploadPath) continue;
        ASSERT_EQ(r.parts.size(), 4u);
        EXPECT_EQ(r.parts[0].name, "type");
        EXPECT_EQ(r.parts[0].content, "file");
        EXPECT_EQ(r.parts[1].name, "gsid");
        EXPECT_EQ(r.parts[1].content, "133000000000000001");
        EXPECT_EQ(r.parts[2].name, "file");
        EXPECT_EQ(r.parts[3].name, "submit");
        EXPECT_EQ(r.parts[3].content, "upload");
    }
    // A folder without page 2 (it could not be written): the notice still
    // comes, once, when the jobs there are have been processed.
    const GSID other = GSID::FromValue(77);
    const std::string gap = dir + "/gap";
    fs::create_directories(gap);
    for (int i : {0, 1, 3}) WriteJpeg(gap + "/000" + std::to_string(i) + ".jpg", 10, 10, 0xFF0000FF);
    web[1].SetPath(fakeweb::kUploadPath, fakeweb::Reply::Json("{}"));
    // The count says 4 while the folder holds three pages. Waiting for a fourth job would hold
    // back the notice for ever.
    ex->UploadPages(other, gap, "*.jpg", 4, nullptr, wnd.GetSafeHwnd());
    ASSERT_TRUE(krtest::WaitFor([&] { return wnd.notices.size() == 2; }, 10s));
    EXPECT_EQ(wnd.notices[1], other);
    EXPECT_EQ(web[2].StoredPages("77"), (std::vector<std::string>{"0000.jpg", "0001.jpg", "0003.jpg"}));
}

TEST_F(DocExchange, AnnotatedPageReachesEveryServerAndTheRoom) {
    MakeAll();
    // The top bit is set, so a signed conversion would print a negative number. The right text is
    // 9223372036854775813.
    GSID big = GSID::FromValue(0x8000000000000005ULL);
    QImage page(64, 48, QImage::Format_RGB32);
    page.fill(qRgb(200, 10, 10));
    ex->AddPageJob(big, 7, page);
    page.fill(qRgb(0, 0, 0));  // the job holds its own copy
    ASSERT_TRUE(krtest::WaitFor([&] { return SentCount() == 1; }, 10s));
    // Waits for the room message and for the last server separately, so the checks do not depend
    // on which of the two comes first.
    ASSERT_TRUE(web[2].WaitCount("SaveCacheInfo", 1, 5000));
    {
        std::lock_guard<std::mutex> lk(sentLock);
        // The page number is in p1 and the id in the payload, as eight bytes with the lowest
        // first: 5 at the front and 0x80 at the end.
        EXPECT_EQ(sent[0].type, 0x201A);
        EXPECT_EQ(sent[0].p1, 7u);
        EXPECT_EQ(sent[0].p2, 0u);
        EXPECT_EQ(sent[0].payload, (std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0, 0x80}));
    }
    for (int s = 0; s < 3; ++s) {
        const auto cache = web[s].StoredCache();
        ASSERT_EQ(cache.size(), 1u) << s;
        const std::string& name = cache[0];
        // The time stamp in the middle changes from run to run, so only the head and the tail of
        // the name are compared.
        EXPECT_EQ(name.rfind("{31_9223372036854775813_007_", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 5), "}.jpg");
        const auto save = Targets(s, "SaveCacheInfo");
        ASSERT_EQ(save.size(), 1u);
        // The name registered with SaveCacheInfo has to be the name of the stored file, or the
        // picture could not be found again.
        EXPECT_EQ(save[0], "/pc/index.php?a=SaveCacheInfo&roomid=31&gsid=9223372036854775813&seq=7&cachefile=" + name);
        QImage stored(QString::fromStdString(dir + "/store" + std::to_string(s) + "/cache/" + name));
        ASSERT_FALSE(stored.isNull());
        EXPECT_TRUE(krtest::PixelIs(stored, 30, 20, QColor(200, 10, 10), 12));
        // Multipart: "cache" and the cache name as the file's name.
        for (const auto& r : web[s].Requests())
            if (r.path == fakeweb::kUploadPath) {
                EXPECT_EQ(r.parts[0].content, "cache");
                EXPECT_EQ(r.parts[2].filename, name);
            }
    }
    // No temporary picture is left behind, and none in the program folder.
    for (const auto& e : fs::directory_iterator(dir + "/data/DOCV")) ADD_FAILURE() << "left: " << e.path();

    // A picture that cannot be saved (no data root to write into) sends nothing.
    std::ofstream(dir + "/notafolder") << "x";
    // The data root is now an ordinary file, so no folder or picture can be created below it.
    setenv("TAVREN_DATA_ROOT", (dir + "/notafolder").c_str(), 1);
    // A picture that cannot be saved and a null picture both return 1. With DownLoadSpcifyFile, 1
    // is the result of a finished download, so the two must not be read alike.
    EXPECT_EQ(ex->UploadCachePicture(big, 8, &page), 1);
    EXPECT_EQ(ex->UploadCachePicture(big, 8, nullptr), 1);
    ex->AddPageJob(big, 9, page);
    ex->InsertDocumentRecord(big, 1, false);  // a marker after the job
    // Jobs and calls keep their order, so once the marker is at the last server, page 9 has been
    // dealt with and the count of room messages is final.
    ASSERT_TRUE(web[2].WaitCount("InsertDocumentRecord", 1, 10000));
    EXPECT_EQ(SentCount(), 1u);
}

TEST_F(DocExchange, DestroyingWithAStalledServerInFlightReturnsPromptly) {
    MakeAll();
    fakeweb::DocKnobs stall;
    stall.stallMs = 60000;
    web[1].SetDocKnobs(stall);
    const std::string pages = dir + "/pages";
    fs::create_directories(pages);
    WriteJpeg(pages + "/0000.jpg", 40, 30, 0xFF00FF00);
    ex->UploadPages(kId, pages, "*.jpg", 1, nullptr, 0);
    ex->DeleteCacheFile(kId, 1);
    // Both requests must have reached the stalled server before the clock starts, so the
    // destructor has an upload and a queued call to break off.
    ASSERT_TRUE(web[1].WaitCount(fakeweb::kUploadPath, 1, 10000));
    ASSERT_TRUE(web[1].WaitCount("DeleteCacheFile", 1, 10000));
    const auto t0 = std::chrono::steady_clock::now();
    ex.reset();
    // The server would hold its answers for 60 seconds, so 3 seconds can only be met by aborting
    // the transfers.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// Downloads --------------------------------------------------------------------------------

TEST_F(DocExchange, DownloadsEndPromptlyWhenTheirRunFlagClears) {
    // The stall limit far away: only the flag can end the transfers.
    KRTimingProfile t = KRGetTiming();
    // Set before MakeAll, so the exchange is created with the long limit already in force.
    t.webStallMs = 60000;
    KRSetTiming(t);
    MakeAll();
    fakeweb::DocKnobs stall;
    stall.stallMs = 60000;
    fakeweb::Reply slowPage;
    slowPage.body = std::string(64 * 1024, 'x');
    slowPage.contentType = "image/jpeg";
    // The page stalls in the middle of its body while the actions stall through the knobs, so both
    // kinds of waiting have to notice the flag.
    slowPage.midBodyDelayMs = 60000;
    for (auto& w : web) {
        w.SetDocKnobs(stall);
        w.SetPath("/slow/0000.jpg", slowPage);
    }
    DocumentListRecord rec;
    rec.id = kId;
    rec.nPageCount = 1;
    rec.szStorePath = "/slow";
    const std::string mine = dir + "/student";
    fs::create_directories(mine);
    // Each entry pairs a call with the request that shows it has started; the flag must not be
    // cleared before that, or the call might end without any transfer to stop.
    const struct {
        const char* what;  // the action or path the call waits on
        std::function<void(const std::atomic<int>*)> call;
    } calls[] = {
        {"ReceiveRecordList", [&](const std::atomic<int>* r) { ex->GetDocFileList(kRoom, r); }},
        {"/slow/0000.jpg", [&](const std::atomic<int>* r) { ex->DownLoadSpcifyFile(&rec, 0, mine, r); }},
        {"DownloadCacheFileSimplePage", [&](const std::atomic<int>* r) { ex->DownloadCacheFileSimplePage(kId, 1, r); }},
        {"DownLoadCacheFile", [&](const std::atomic<int>* r) { ex->DownLoadCacheFile(kId, r); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        // Adds up all three servers, because a call may begin at any of them.
        auto seen = [&] {
            size_t n = 0;
            for (int i = 0; i < 3; ++i) n += Targets(i, c.what).size();
            return n;
        };
        const size_t before = seen();
        std::atomic<int> running{1};
        std::atomic<bool> done{false};
        std::thread worker([&] {
            c.call(&running);
            done = true;
        });
        ASSERT_TRUE(krtest::WaitFor([&] { return seen() > before; }, 10s));
        const auto t0 = std::chrono::steady_clock::now();
        running = 0;
        const bool ended = krtest::WaitFor([&] { return done.load(); }, 10s);
        // Joined before the assertion: a fatal failure returns from the test, and destroying a
        // thread that was not joined ends the whole program.
        worker.join();
        ASSERT_TRUE(ended);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
        // Exactly one more request than before means neither another try nor a move to the next
        // server after the flag was cleared.
        EXPECT_EQ(seen(), before + 1);  // nothing further once stopped
    }
}

TEST_F(DocExchange, SyncServerChoice) {
    Make(host[1]);
    EXPECT_EQ(ex->GetSyncServer(), host[1] + "/pc/index.php");
    // The choice is random, so ten new exchanges are tried; within one exchange a second call must
    // give the same server.
    for (int i = 0; i < 10; ++i) {
        Make(host[1] + "|" + host[2]);
        const std::string s = ex->GetSyncServer();
        EXPECT_TRUE(s == host[1] + "/pc/index.php" || s == host[2] + "/pc/index.php") << s;
        EXPECT_EQ(ex->GetSyncServer(), s);  // chosen once
    }
    Make("null");
    EXPECT_EQ(ex->GetSyncServer(), host[0] + "/pc/index.php");
}

TEST_F(DocExchange, DocumentListIsMergedFirstServerWinning) {
    MakeAll();
    web[0].SetAction("ReceiveRecordList", fakeweb::Reply::Json(
        R"([{"isppt":1,"fileGSID":"11","pageCount":"3","storePath":"/web/11","fileName":"课件.doc"},)"
        R"({"isppt":2,"fileGSID":"12","pageCount":"2","storePath":"/web/12","fileName":"幻灯片.ppt"}])"));
    // Record 11 loses to the web server's copy. 14 and 15 fail on their page counts and 16 on its
    // path, while 17 shows that 2000 pages are accepted and that a file name which is not text
    // becomes empty.
    web[1].SetAction("ReceiveRecordList", fakeweb::Reply::Json(
        R"([{"isppt":1,"fileGSID":"11","pageCount":"3","storePath":"/c1/11","fileName":"x"},)"
        R"({"fileGSID":"13","pageCount":"1","storePath":"/c1/13","fileName":"a"},)"
        R"({"isppt":0,"fileGSID":"14","pageCount":"-1","storePath":"/c1/14"},)"
        R"({"isppt":"1","fileGSID":"15","pageCount":"100000","storePath":"/c1/15"},)"
        R"({"isppt":"1","fileGSID":"16","pageCount":"4","storePath":"@evil/16"},)"
        R"({"isppt":"1","fileGSID":"17","pageCount":"2000","storePath":"/c1/17","fileName":5}])"));
    fakeweb::Reply down = fakeweb::Reply::Json("x");
    down.status = 500;
    web[2].SetAction("ReceiveRecordList", down);
    const auto list = ex->GetDocFileList(kRoom);
    ASSERT_EQ(list.size(), 4u);
    // Of the kept records only the numeric isppt of 1 gives bPresentation 0; the 2, the missing
    // value of 13 and the string "1" of 17 give 1.
    const struct {
        uint64_t id;
        int ppt, count;
        const char* store;
        const char* name;
    } want[] = {{11, 0, 3, "/web/11", "课件.doc"}, {12, 1, 2, "/web/12", "幻灯片.ppt"}, {13, 1, 1, "/c1/13", "a"},
                {17, 1, 2000, "/c1/17", ""}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].id.Value(), want[i].id);
        EXPECT_EQ(list[i].bPresentation, want[i].ppt) << want[i].id;
        EXPECT_EQ(list[i].nPageCount, want[i].count);
        EXPECT_EQ(list[i].szStorePath, want[i].store);
        EXPECT_EQ(list[i].szFileName, want[i].name);
    }
    // The failing server 2 was asked once as well: the list is not tried six times like the queued
    // calls, and what the other servers sent is kept.
    for (int s = 0; s < 3; ++s)
        EXPECT_EQ(Targets(s, "ReceiveRecordList"), (std::vector<std::string>{"/pc/index.php?a=ReceiveRecordList&roomid=31"}));
}

TEST_F(DocExchange, UploadedDocumentTravelsToAStudentsFolder) {
    // Teacher: three pages to every server, recorded with the web service.
    MakeAll();
    const std::string pages = dir + "/pages";
    fs::create_directories(pages);
    // The pages differ in green, 0, 60, 120 and 180, so comparing bytes shows which page was
    // delivered.
    for (int i = 0; i < 4; ++i) WriteJpeg(pages + "/000" + std::to_string(i) + ".jpg", 140, 100, qRgb(10, 60 * i, 10));
    NoticeWnd wnd;
    ex->UploadPages(kId, pages, "*.jpg", 4, nullptr, wnd.GetSafeHwnd());
    ex->InsertDocumentRecord(kId, 4, false);
    ASSERT_TRUE(krtest::WaitFor([&] { return !wnd.notices.empty(); }, 10s));
    ASSERT_TRUE(web[2].WaitCount("InsertDocumentRecord", 1, 10000));
    // Ends the teacher's exchange only after the last server has the record; the servers keep
    // their stores for the student.
    ex.reset();

    // Student with one cache server: the list, then page 3 from the cache server.
    Make(host[1]);
    const auto list = ex->GetDocFileList(kRoom);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].szStorePath, "/docs/" + GsidText(kId));
    EXPECT_EQ(list[0].nPageCount, 4);
    // Ends in a slash here, while a later call passes the same folder without one; both must lead
    // to the same file.
    const std::string mine = dir + "/student/";
    fs::create_directories(mine);
    EXPECT_EQ(ex->DownLoadSpcifyFile(&list[0], 3, mine), 1);
    EXPECT_EQ(ReadAll(mine + "0003.jpg"), ReadAll(pages + "/0003.jpg"));
    EXPECT_EQ(Targets(1, "/docs/" + GsidText(kId) + "/0003.jpg").size(), 1u);
    // A whole page from the cache server is enough, so the web server is not asked for it.
    EXPECT_EQ(Targets(0, "/docs/" + GsidText(kId) + "/0003.jpg").size(), 0u);

    // A truncated copy on the cache server: the web server's copy replaces it.
    const std::string onCache = dir + "/store1/docs/" + GsidText(kId) + "/0002.jpg";
    const std::string whole = ReadAll(onCache);
    // Half a JPEG still has a valid header and the server delivers it without an error, so only a
    // look at the picture data can tell that it is incomplete.
    std::ofstream(onCache, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
    EXPECT_EQ(ex->DownLoadSpcifyFile(&list[0], 2, dir + "/student"), 1);
    EXPECT_EQ(ReadAll(mine + "0002.jpg"), whole);
    EXPECT_EQ(Targets(0, "/docs/" + GsidText(kId) + "/0002.jpg").size(), 1u);
    EXPECT_EQ(ex->DownLoadSpcifyFile(nullptr, 2, mine), 0);
    EXPECT_EQ(ex->DownLoadSpcifyFile(&list[0], 2, ""), 0);

    // A store path "/a/b" and page 3 fetch "/a/b/0003.jpg" into "0003.jpg".
    DocumentListRecord ab = list[0];
    ab.szStorePath = "/a/b";
    web[1].SetPath("/a/b/0003.jpg", [&] {
        fakeweb::Reply r;
        // Page 1's picture is served as page 3, so the comparison shows that the 0003.jpg from the
        // earlier download has been overwritten.
        r.body = ReadAll(pages + "/0001.jpg");
        r.contentType = "image/jpeg";
        return r;
    }());
    EXPECT_EQ(ex->DownLoadSpcifyFile(&ab, 3, mine), 1);
    EXPECT_EQ(ReadAll(mine + "0003.jpg"), ReadAll(pages + "/0001.jpg"));
}

TEST_F(DocExchange, CachePicturesComeBackAndNeverShareAFile) {
    MakeAll();
    QImage page(50, 40, QImage::Format_ARGB32);
    page.fill(qRgb(10, 200, 10));
    for (int seq : {1, 4}) ex->AddPageJob(kId, seq, page);
    ASSERT_TRUE(krtest::WaitFor([&] { return SentCount() == 2; }, 10s));
    ASSERT_TRUE(web[2].WaitCount("SaveCacheInfo", 2, 5000));

    auto one = ex->DownloadCacheFileSimplePage(kId, 4);
    ASSERT_TRUE(one && one->picture);
    EXPECT_EQ(one->nSeq, 4);
    // The picture was stored as JPEG, which has no alpha channel, so the format shows that it is
    // converted after loading.
    EXPECT_EQ(one->picture->format(), QImage::Format_ARGB32);
    EXPECT_TRUE(krtest::PixelIs(*one->picture, 25, 20, QColor(10, 200, 10), 12));
    std::vector<std::string> simple;
    for (int s = 0; s < 3; ++s)
        for (auto& t : Targets(s, "DownloadCacheFileSimplePage")) simple.push_back(t);
    // Which server is asked first is not fixed, so the requests of all three are gathered. One in
    // total means the first answer was enough.
    EXPECT_EQ(simple,
              std::vector<std::string>{"/pc/index.php?a=DownloadCacheFileSimplePage&roomid=31&gsid=" +
                                       GsidText(kId) + "&seq=4"});
    EXPECT_EQ(ex->DownloadCacheFileSimplePage(GSID{}, 4), nullptr);

    auto all = ex->DownLoadCacheFile(kId, nullptr);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].nSeq, 1);
    EXPECT_EQ(all[1].nSeq, 4);
    // A flag that is already 0 gives an empty result, whereas the null pointer above means the
    // call cannot be stopped.
    std::atomic<int> stopped{0};
    EXPECT_TRUE(ex->DownLoadCacheFile(kId, &stopped).empty());
    EXPECT_EQ(Targets(0, "DownLoadCacheFile").back(),
              "/pc/index.php?a=DownLoadCacheFile&roomid=31&gsid=" + GsidText(kId));

    // Many threads at once: every one gets a whole picture, no file is left.
    std::atomic<int> good{0};
    // Eight threads with four rounds each make 32 pictures. Two downloads sharing a temporary file
    // could cut off or delete each other's data, which would show as a null picture or a lower
    // count.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 4; ++k) {
                auto r = ex->DownloadCacheFileSimplePage(kId, 1);
                if (r && r->picture && r->picture->width() == 50) ++good;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 32);
    EXPECT_TRUE(fs::is_empty(dir + "/data/DOCV/Cache"));
}

TEST_F(DocExchange, HostilePathsSendNoRequestElsewhere) {
    fakeweb::FakeWeb other;
    const int otherPort = other.AddListener();
    ASSERT_GT(otherPort, 0);
    const std::string elsewhere = "127.0.0.1:" + std::to_string(otherPort);
    // The path exists on the other server, so a request that went astray would be answered and
    // logged there.
    other.SetPath("/x.jpg", fakeweb::Reply::Json("x"));
    Make(host[1]);
    QImage page(20, 20, QImage::Format_ARGB32);
    page.fill(Qt::blue);
    // The servers need one real picture on record. Without it the downloads would find nothing,
    // whatever cachePath says, and the test would prove nothing.
    ex->AddPageJob(kId, 1, page);
    ASSERT_TRUE(krtest::WaitFor([&] { return SentCount() == 1; }, 10s));
    // The last form passes the path check but stays a path on the chosen server, so it must fail
    // to find a picture there and never reach the other port.
    const std::string paths[] = {"@" + elsewhere + "/x.jpg", elsewhere + "/x.jpg", "http://" + elsewhere + "/x.jpg",
                                 "/a\\@" + elsewhere + "/x.jpg", "//" + elsewhere + "/x.jpg"};
    const std::string mine = dir + "/student";
    fs::create_directories(mine);
    for (const std::string& p : paths) {
        fakeweb::DocKnobs k;
        k.cachePath = p;
        // Both servers get the bad path, or a good answer from one of them could hide how the
        // other one is treated.
        web[0].SetDocKnobs(k);
        web[1].SetDocKnobs(k);
        EXPECT_EQ(ex->DownLoadCacheFile(kId, nullptr).size(), 0u) << p;
        auto r = ex->DownloadCacheFileSimplePage(kId, 1);
        EXPECT_TRUE(!r || !r->picture) << p;
        DocumentListRecord rec;
        rec.id = kId;
        rec.nPageCount = 1;
        rec.szStorePath = p;
        // The result is left aside: what counts is that the other server's log stays empty.
        ex->DownLoadSpcifyFile(&rec, 0, mine);
    }
    EXPECT_EQ(other.Requests().size(), 0u);
    // A store path of that kind never makes it into the list.
    fakeweb::DocKnobs k;
    k.storePath = "@" + elsewhere;
    web[0].SetDocKnobs(k);
    web[1].SetDocKnobs(k);
    ex->InsertDocumentRecord(kId, 1, false);
    ASSERT_TRUE(web[1].WaitCount("InsertDocumentRecord", 1, 5000));
    EXPECT_TRUE(ex->GetDocFileList(kRoom).empty());
    // Nor does a page count beyond reason.
    k = fakeweb::DocKnobs();
    k.pageCount = "100000";
    web[0].SetDocKnobs(k);
    web[1].SetDocKnobs(k);
    EXPECT_TRUE(ex->GetDocFileList(kRoom).empty());
    // Server 0 still reports 100000 pages. The one record found now comes from server 1, so a
    // record dropped from the first server does not block a good one with the same id.
    web[1].SetDocKnobs(fakeweb::DocKnobs());
    EXPECT_EQ(ex->GetDocFileList(kRoom).size(), 1u);
    other.Stop();
}

TEST_F(DocExchange, OversizedPictureIsRefusedBeforeDecoding) {
    Make(host[1]);
    // A BMP header that claims 16000 x 16000 pixels of 32 bits (1 GB decoded).
    std::string bmp(54, '\0');
    // Writes a number with its lowest byte first, as BMP headers need it: 16000 is 0x3E80 and
    // becomes 80 3E 00 00.
    auto le32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>(v >> (8 * i));
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    // The stated size of 118 bytes is the true one, 54 of headers and 64 of data, so only the
    // dimensions are out of proportion.
    le32(2, 54 + 64);
    le32(10, 54);
    le32(14, 40);
    le32(18, 16000);
    le32(22, 16000);
    bmp[26] = 1;
    bmp[28] = 32;
    bmp += std::string(64, '\x7f');
    const std::string file = dir + "/huge.bmp";
    std::ofstream(file, std::ios::binary) << bmp;
    // The same bytes are tried as a local file and as a download, because both ways have to refuse
    // them: 0 from the check, a null picture from the fetch.
    EXPECT_EQ(CNoteDocimgUpdata::CheckImageComplete(file), 0);
    fakeweb::Reply r;
    r.body = bmp;
    r.contentType = "image/bmp";
    web[1].SetPath("/huge.bmp", r);
    EXPECT_EQ(ex->GetCacheImageByUrl("/huge.bmp"), nullptr);
}

}  // namespace
