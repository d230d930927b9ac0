// The lesson-information base against the fake web service: the resource
// configuration, ad lists, the media-file download queue, the web-access
// queue and the texts of a failed web request.
#include <sys/stat.h>

#include <QImage>
#include <QPainter>
#include <chrono>
#include <fstream>

#include "AppConfig.h"
#include "InfoBaseKit.h"
#include "KRNetErrorText.h"
#include "KRPlatform.h"
#include "WebTestKit.h"

namespace {

using namespace std::chrono;

// The part before the last slash is made as a folder, so path must contain a slash. The stream is
// a temporary that closes at the end of its statement, so the file is whole before the web server
// or a worker reads it.
void Write(const std::string& path, const std::string& bytes) {
    krplat::MakeDirs(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary) << bytes;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The parameters are in another order than those of Init. A sub other than 0 can become the second
// number of the cached name and owner its member folder: kind 2, id 7, sub 3, owner 1001 is kept
// as member/1001/7_3.mp3.
std::shared_ptr<CRoomResItem> Item(int kind, int id, uint32_t sub, int owner, const std::string& path,
                                   uint8_t flags = 0) {
    auto it = std::make_shared<CRoomResItem>();
    it->Init(id, 0, static_cast<uint8_t>(kind), "item", path.c_str(), sub, owner);
    // Set after Init, so that Init can't overwrite the flags.
    it->flags = flags;
    return it;
}

// The fake service plays the web server, and the cache is a folder of the test's own. Items and
// requests are queued on info, fetched by its workers and announced to mainWnd, so a test waits
// for a message or a flag before it looks at files and requests.
class InfoWebTest : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        // A fatal failure in the base only leaves the base's SetUp; without this return the rest
        // would go on with a service that isn't running.
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        cache = dir + "/data";
        mkdir(cache.c_str(), 0700);
        // Cache folder and settings file are found through the environment, so both variables are
        // set before info is created.
        setenv("TAVREN_DATA_ROOT", cache.c_str(), 1);
        setenv("TAVREN_INI", (dir + "/t.ini").c_str(), 1);
        KRTimingProfile t = KRGetTiming();
        // Short take intervals keep the tests quick. The join limit stays long at 10 s, so a stop
        // that finishes in a few seconds shows that the worker ended by itself.
        t.infoDownloadTakeMs = 50;
        t.infoWebTakeMs = 20;
        t.infoStopJoinMs = 10000;
        t.infoResConfigTimeoutMs = 300;
        t.infoResConfigRetryMs = 10;
        KRSetTiming(t);
        files = dir + "/files";
        web.ServeFiles("/files", files);
        g_hMainWnd = mainWnd.GetSafeHwnd();
        reader = std::make_unique<CHttpJsonReader>(server.c_str());
        info = std::make_unique<TestVentrel>();
        // info is handed the bare pointer; reader is declared before it and therefore outlives it.
        info->SetHttpJsonReader(reader.get());
        info->SetGuestLoginInfo(&record);
    }
    void TearDown() override {
        // The workers end here, before the cache variable they depend on is taken away and before
        // the base stops the service.
        info.reset();
        krtest::ProcessQueued();
        g_hMainWnd = 0;
        unsetenv("TAVREN_DATA_ROOT");
        unsetenv("TAVREN_INI");
        WebTest::TearDown();
    }
    // Waits (running the GUI loop) until `item` is marked present.
    bool WaitPresent(const std::shared_ptr<CRoomResItem>& item) {
        // The answer comes from the item's state, and the null output says that the path itself
        // isn't wanted.
        return krtest::WaitFor([&] { return info->GetItemLocalPath(item.get(), nullptr); });
    }
    // The targets are given as the server received them, not decoded, which lets a test check the
    // percent encoding.
    std::vector<std::string> Targets(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& r : web.Requests())
            if (r.target.rfind(prefix, 0) == 0) out.push_back(r.target);
        return out;
    }

    std::string cache, files;
    RecordingWnd mainWnd;
    MemberRecord record;
    std::unique_ptr<CHttpJsonReader> reader;
    std::unique_ptr<TestVentrel> info;
};

const char* kConfigPath = "/pc/index.php?a=resource_config&appCode=4";

}  // namespace

TEST_F(InfoWebTest, ResourceConfigurationGivesPageUrlsWithTheirVersion) {
    info->SetProgramFolder("/opt/tavren");
    // A known version equal to the one in the configuration, so the page with key 100 isn't
    // reported as changed.
    SetResVersion(100, 4);
    ASSERT_TRUE(info->ReadResourceUrlConfig(kConfigPath));
    EXPECT_EQ(info->GetWebUpdateUrlPrefix(), "https://update.example/pc/");
    EXPECT_EQ(info->GetWebDownloadNewUrl(), "http://update.example/new.html");
    // Every entry but "DownloadNewUrl" is kept.
    ASSERT_EQ(info->ResourceUrls().size(), 6u);
    EXPECT_EQ(info->ResourceUrls()[1].key, 1);

    // The version is added with ? or, when the address has a query already, with &:
    // "index.html?x=1" becomes "index.html?x=1&_tv=0". Relative pages are put under the program
    // folder, full addresses stay as they are. The first two cases depend on their order, since a
    // changed version is reported once.
    struct Case {
        int key;
        const char* want;
        bool changed;
    } cases[] = {
        {98, "file:///opt/tavren/html/tools/MsgBox/box.html?_tv=3", true},
        {98, "file:///opt/tavren/html/tools/MsgBox/box.html?_tv=3", false},  // reported once
        {99, "file:///opt/tavren/html/help/index.html?x=1&_tv=0", false},
        {100, "https://portal.example/home?_tv=4", false},
    };
    for (const Case& c : cases) {
        std::string url = "old";
        bool changed = false;
        ASSERT_TRUE(info->GetResourceUrl(c.key, &url, &changed)) << c.key;
        EXPECT_EQ(url, c.want);
        EXPECT_EQ(changed, c.changed) << c.key;
    }
    EXPECT_EQ(GetResVersion(98), 3);
    std::string none = "old";
    // An unknown key empties the output and doesn't leave the old text; the flag for a change may
    // be null.
    EXPECT_FALSE(info->GetResourceUrl(7, &none, nullptr));
    EXPECT_EQ(none, "");
}

TEST_F(InfoWebTest, ResourceConfigurationFailuresAndOddReplies) {
    fakeweb::Reply slow = fakeweb::Reply::Json("[]");
    // The time-out is set to 300 ms in SetUp, so each attempt gives up before the reply comes.
    slow.delayMs = 1500;  // past the (scaled) time-out
    web.SetAction("resource_config", slow);
    EXPECT_FALSE(info->ReadResourceUrlConfig(kConfigPath));
    // One read makes up to four attempts before it reports failure.
    EXPECT_EQ(web.Count("resource_config"), 4);

    // Starts the count from zero, so the four below belong to the status 500 alone.
    web.ClearRequests();
    fakeweb::Reply broken = fakeweb::Reply::Json("");
    broken.status = 500;
    web.SetAction("resource_config", broken);
    EXPECT_FALSE(info->ReadResourceUrlConfig(kConfigPath));
    EXPECT_EQ(web.Count("resource_config"), 4);

    // Not an array: nothing is read, and that is no failure.
    web.SetAction("resource_config", fakeweb::Reply::Json(R"({"error":0})"));
    EXPECT_TRUE(info->ReadResourceUrlConfig(kConfigPath));
    EXPECT_TRUE(info->ResourceUrls().empty());
}

TEST_F(InfoWebTest, AdListsKeepValidEntriesQueueTheFirstAndFreeAReplacedList) {
    Write(files + "/ads/a1.png", "first ad");
    // Type 33 has five entries of which two are valid, 11 and 14. Dropped are the id "0", an id
    // that is a number instead of a string, and a path that isn't a string. Entry 14 shows that
    // address, text and count may be missing.
    web.SetActionHandler("getAds", [&](const fakeweb::RecordedRequest& r) {
        if (r.Param("type") == "33")
            return fakeweb::Reply::Json(
                R"([{"id":"11","path":"/files/ads/a1.png","url":"http://click","des":"广告","times":"3"},
                    {"id":"0","path":"/files/ads/zero.png"},
                    {"id":12,"path":"/files/ads/number.png"},
                    {"id":"13","path":7},
                    {"id":"14","path":"/files/ads/a2.png"}])");
        return fakeweb::Reply::Json(R"({"error":1})");
    });
    const char* format = "/pc/index.php?a=getAds&type=%d";
    // The result counts the kept entries over all types: two from 33 and none from 34. The last
    // argument is sent along as appCode.
    EXPECT_EQ(info->ReadAdListsFromWeb(format, {33, 34}, 4), 2);
    EXPECT_EQ(web.Requests()[0].Param("appCode"), "4");
    CVentrelInfoBase::ItemList* list = info->GetAdList(33);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    const std::shared_ptr<CRoomResItem> first = list->front();
    // Held weakly, so that the list is the owner that counts and its release can be seen when the
    // list is replaced.
    std::weak_ptr<CRoomResItem> second = (*list)[1];
    EXPECT_EQ(first->id, 11);
    EXPECT_EQ(first->kind, 5);
    EXPECT_EQ(first->count, 3);
    EXPECT_EQ(first->name, "广告");
    EXPECT_EQ(first->url, "http://click");
    ASSERT_NE(info->GetAdList(34), nullptr);  // read, but nothing in it
    EXPECT_TRUE(info->GetAdList(34)->empty());
    // A type that was never read gives null, unlike one that was read and came back without
    // entries.
    EXPECT_EQ(info->GetAdList(35), nullptr);

    // Only the first item of a list is fetched.
    ASSERT_TRUE(WaitPresent(first));
    // Once fetched, the item's path is no longer the server's but the place in the cache, made of
    // the id and the file name.
    EXPECT_EQ(first->path, "ad/11_a1.png");
    EXPECT_EQ(krtest::ReadFile(cache + "/ad/11_a1.png"), "first ad");
    EXPECT_EQ(web.Count("/files/ads/a2.png"), 0);

    // Reading again replaces the list; the old items go with it.
    EXPECT_EQ(info->ReadAdListsFromWeb(format, {33}, 0), 2);
    EXPECT_TRUE(second.expired());
    // The old first item is still held here, so its address can't have been used again and a
    // different pointer really means a new item.
    EXPECT_NE(info->GetAdList(33)->front().get(), first.get());
}

TEST_F(InfoWebTest, DownloadUrlsByKindAndBase) {
    // A second server shows that a full address goes to its own host and isn't put behind the base
    // of the first one.
    fakeweb::FakeWeb other;
    const int otherPort = other.AddListener();
    ASSERT_GT(otherPort, 0);
    other.ServeFiles("/abs", files + "/abs");
    web.SetAction("resource_config",
                  fakeweb::Reply::Json(R"([{"mediaType":"1","name":"music","val":"http://)" + server +
                                       R"(/files/snd","ver":"1"}])"));
    // Must come before the first download: the folder for kind 1 comes from the entry with
    // mediaType 1.
    ASSERT_TRUE(info->ReadResourceUrlConfig(kConfigPath));
    record.SetVcrRoot(("http://" + server + "/files/vcr/").c_str());
    Write(files + "/snd/歌.mp3", "music");
    Write(files + "/vcr/rec/7.mp3", "recording");
    Write(files + "/pic/face.jpg", "face");
    Write(files + "/abs/图.png", "absolute");

    // Each case takes its base from another place: the configuration, the recording root, the web
    // server itself, and the item's own full address. Characters outside ASCII are sent as
    // percent-encoded UTF-8 bytes, while the cached name keeps them. With sub 0 the cached name is
    // id and file name, as in 9_face.jpg; with a sub it is id, sub and extension, as in 5_2.mp3.
    struct Case {
        std::shared_ptr<CRoomResItem> item;
        std::string target;  // as the server saw it
        std::string cached;
        std::string body;
    } cases[] = {
        {Item(1, 5, 2, 0, "/歌.mp3"), "/files/snd/%e6%ad%8c.mp3", "music/5_2.mp3", "music"},
        {Item(2, 7, 3, 1001, "rec/7.mp3"), "/files/vcr/rec/7.mp3", "member/1001/7_3.mp3", "recording"},
        {Item(3, 9, 0, 1001, "/files/pic/face.jpg"), "/files/pic/face.jpg", "member/1001/9_face.jpg", "face"},
        {Item(5, 4, 0, 0, "http://127.0.0.1:" + std::to_string(otherPort) + "/abs/图.png"),
         "/abs/%e5%9b%be.png", "ad/4_图.png", "absolute"},
    };
    for (Case& c : cases) {
        EXPECT_EQ(info->GetMediaFileUrl(c.item.get()).find("://") != std::string::npos, true);
        // All are queued before the first is waited for, so the base must be found for each item
        // and not remembered from the one before.
        info->AddDownloadMediaFileItem(c.item, false);
    }
    for (Case& c : cases) {
        ASSERT_TRUE(WaitPresent(c.item)) << c.target;
        EXPECT_EQ(c.item->path, c.cached);
        EXPECT_EQ(krtest::ReadFile(cache + "/" + c.cached), c.body);
    }
    // Comparing the whole list also shows that the file was asked for once.
    EXPECT_EQ(Targets("/files/snd"), std::vector<std::string>{cases[0].target});
    EXPECT_EQ(Targets("/files/vcr"), std::vector<std::string>{cases[1].target});
    EXPECT_EQ(Targets("/files/pic"), std::vector<std::string>{cases[2].target});
    ASSERT_EQ(other.Requests().size(), 1u);
    EXPECT_EQ(other.Requests()[0].target, cases[3].target);
    other.Stop();
}

TEST_F(InfoWebTest, CachedFilesFailuresAndTheDownloadedNotice) {
    // A cache file with content: present without a request, and announced.
    Write(cache + "/pic/3_have.jpg", "cached");
    auto have = Item(3, 3, 0, 0, "/files/have.jpg", CRoomResItem::FLAG_NOTIFY);
    // Missing on the server: nothing is left behind.
    auto missing = Item(3, 4, 0, 0, "/files/missing.jpg", CRoomResItem::FLAG_NOTIFY);
    // Fetched, but no notice asked for.
    Write(files + "/quiet.jpg", "quiet");
    auto quiet = Item(3, 5, 0, 0, "/files/quiet.jpg");
    // A name that would leave the cache is never fetched.
    auto hostile = Item(3, 6, 0, 0, "/files/..", CRoomResItem::FLAG_NOTIFY);
    // quiet is the last in the list, and the queue runs in order, so the other three are settled
    // when it is present.
    for (auto& i : {have, missing, hostile, quiet}) info->AddDownloadMediaFileItem(i, false);
    ASSERT_TRUE(WaitPresent(quiet));
    krtest::ProcessQueued();

    EXPECT_TRUE(have->flags & CRoomResItem::FLAG_PRESENT);
    // The cached file has content and is used as it is.
    EXPECT_EQ(web.Count("/files/have.jpg"), 0);
    EXPECT_FALSE(missing->flags & CRoomResItem::FLAG_PRESENT);
    // A missing file is asked for once and not tried again.
    EXPECT_EQ(web.Count("/files/missing.jpg"), 1);
    EXPECT_FALSE(Exists(cache + "/pic/4_missing.jpg"));
    EXPECT_FALSE(hostile->flags & CRoomResItem::FLAG_PRESENT);
    EXPECT_EQ(web.Count("/files/.."), 0);
    EXPECT_NE(LogText().find("下载http://" + server + "/files/missing.jpg到pic/4_missing.jpg时失败"),
              std::string::npos);

    const auto notices = mainWnd.Of(WM_MEDIA_FILE_DOWNLOADED);
    // Only have qualifies: missing and hostile were not fetched, and quiet has no notify flag.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].wParam, 3u);
    const auto* copy = static_cast<const CRoomResItem*>(notices[0].owned.get());
    // The notice carries a copy, so the receiver can use it whatever becomes of the queued item.
    EXPECT_NE(copy, have.get());
    EXPECT_EQ(copy->path, "pic/3_have.jpg");
}

TEST_F(InfoWebTest, OtherCachedVersionsAreDeleted) {
    const std::string folder = cache + "/pic";
    // Deleted are the files with the same id before the underscore and the same extension, except
    // the one named in the call. That leaves 7_1.jpg and 7_2.jpg; the others differ in extension,
    // id or separator.
    for (const char* n : {"7_1.jpg", "7_2.jpg", "7_3.jpg", "7_2.png", "8_1.jpg", "7x1.jpg"})
        Write(folder + "/" + n, "x");
    EXPECT_EQ(CVentrelInfoBase::DeleteOtherCachedVersions(folder + "/7_3.jpg"), 2);
    for (const char* n : {"7_3.jpg", "7_2.png", "8_1.jpg", "7x1.jpg"})
        EXPECT_TRUE(Exists(folder + "/" + n)) << n;
    EXPECT_FALSE(Exists(folder + "/7_1.jpg"));
    // A name without an underscore has no version part, so there is nothing to compare and nothing
    // goes.
    EXPECT_EQ(CVentrelInfoBase::DeleteOtherCachedVersions(folder + "/plain.jpg"), 0);
}

// Older versions of a cached file go only once the new one is whole; a
// member's picture past its size bound is not taken.
TEST_F(InfoWebTest, OldVersionsGoOnlyOnceTheNewOneIsComplete) {
    Write(dir + "/t.ini", "[Config]\nMaxMemberPictureMB=1\n");
    record.SetVcrRoot(("http://" + server + "/files/vcr/").c_str());
    const std::string member = cache + "/member/1001/";
    for (const char* n : {"7_1.mp3", "7_2.mp3", "8_1.mp3", "9_1.jpg"}) Write(member + n, "old");
    Write(files + "/vcr/new.mp3", "new");
    // One byte above the bound of 1 MB set in the settings file.
    Write(files + "/big.jpg", std::string((1 << 20) + 1, 'p'));
    auto missing = Item(2, 7, 3, 1001, "missing.mp3");  // 404
    auto tooBig = Item(3, 9, 2, 1001, "/files/big.jpg");
    auto fetched = Item(2, 8, 2, 1001, "new.mp3");
    for (auto& i : {missing, tooBig, fetched}) info->AddDownloadMediaFileItem(i, false);
    ASSERT_TRUE(WaitPresent(fetched));  // the queue runs in order
    EXPECT_FALSE(missing->flags & CRoomResItem::FLAG_PRESENT);
    EXPECT_FALSE(tooBig->flags & CRoomResItem::FLAG_PRESENT);
    // The picture was asked for and then turned down, so the bound is not a reason to skip the
    // request.
    EXPECT_EQ(web.Count("/files/big.jpg"), 1);
    EXPECT_FALSE(Exists(member + "9_big.jpg"));
    // For the two failed items the older versions are still complete and usable.
    for (const char* n : {"7_1.mp3", "7_2.mp3", "9_1.jpg"})
        EXPECT_EQ(krtest::ReadFile(member + n), "old") << n;
    EXPECT_EQ(krtest::ReadFile(member + "8_2.mp3"), "new");
    // The one item that arrived whole has replaced its older version.
    EXPECT_FALSE(Exists(member + "8_1.mp3"));
}

TEST_F(InfoWebTest, ClearingEverythingWhileAnItemDownloads) {
    Write(files + "/big.jpg", std::string(200000, 'b'));
    fakeweb::FileKnobs knobs;
    // The server sends this much and then waits for Release, which keeps the download in progress
    // for as long as the test needs.
    knobs.pauseAfter = 1000;
    web.SetFileKnobs("/files/big.jpg", knobs);
    // The second argument creates a member that isn't there yet, named after its uid.
    CRoomMember* m = info->GetMemberInfoByUid(1001, true);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->strNickName, "1001");
    auto portrait = Item(3, 1001, 0, 1001, "/files/big.jpg");
    m->AddResItem(portrait);
    std::weak_ptr<CRoomResItem> watch = portrait;
    // The test gives up its own reference here. From now on the item is held by the member and the
    // download queue alone, so watch shows when both have let go.
    info->AddDownloadMediaFileItem(std::move(portrait), false);
    // The request has arrived, so the thread is working on the item when everything is cleared.
    ASSERT_TRUE(web.WaitCount("/files/big.jpg", 1, 5000));
    info->ClearAll();  // the member and its item go while the thread holds it
    EXPECT_EQ(info->GetMemberCount(), 0u);
    web.Release();
    // The item lives until the thread is done with it and must then be freed; a reference left
    // behind would make this time out.
    ASSERT_TRUE(krtest::WaitFor([&] { return watch.expired(); }, seconds(10)));
}

TEST_F(InfoWebTest, QueuedRequestsArePostedInOrderAndTheThreadStopsInTime) {
    web.SetAction("one", fakeweb::Reply::Json(R"({"error":0,"n":1})"));
    web.SetAction("two", fakeweb::Reply::Json(R"({"error":0,"n":2})"));
    // Nothing is set up for "missing", so it fails. It still has to be posted, in its place behind
    // the others.
    for (const char* a : {"one", "two", "missing"}) {
        auto r = std::make_unique<JsonReaderParam>();
        r->strUrl = std::string("/pc/index.php?a=") + a;
        r->SetStandard(7);
        // One attempt, so the failing request doesn't hold up the test with repeats.
        r->byTries = 1;
        info->AddWebAccessItem(std::move(r));
    }
    ASSERT_TRUE(krtest::WaitFor([&] { return mainWnd.Of(WM_WEB_ACCESS_RESULT).size() == 3; }));
    const auto seen = mainWnd.Of(WM_WEB_ACCESS_RESULT);
    std::vector<std::string> urls;
    // The message hands back the request object itself, with its address, flags and reply.
    for (const auto& s : seen) urls.push_back(static_cast<JsonReaderParam*>(s.owned.get())->strUrl);
    EXPECT_EQ(urls, (std::vector<std::string>{"/pc/index.php?a=one", "/pc/index.php?a=two",
                                              "/pc/index.php?a=missing"}));
    const auto* two = static_cast<JsonReaderParam*>(seen[1].owned.get());
    EXPECT_TRUE(two->byFlags & JRP_SUCCEEDED);
    EXPECT_EQ(two->jsonValue["n"].asInt(), 2);
    EXPECT_FALSE(static_cast<JsonReaderParam*>(seen[2].owned.get())->byFlags & JRP_SUCCEEDED);

    const auto start = steady_clock::now();
    info->StopWebAccessThread();
    // Well below the join limit of 10 s, so the thread ended on request and the stop did not run
    // into its limit.
    EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
}

TEST_F(InfoWebTest, ReplyErrorsAreDecided) {
    // A missing "error" means success, and a number written as a string counts like a number. What
    // doesn't fit an int gives -1: 2147483648 is one above the largest, 1.5 and "abc" are no whole
    // numbers.
    struct Case {
        const char* reply;
        int code;
    } cases[] = {
        {R"({"error":0})", 0},
        {R"({"error":"0"})", 0},
        {R"({"ok":1})", 0},
        {R"({"error":3,"errInfo":"坏了"})", 3},
        {R"({"error":"3"})", 3},
        {R"({"error":2147483648})", -1},
        {R"({"error":"abc"})", -1},
        {R"({"error":1.5})", -1},
        {R"({"error":[0]})", -1},
        {R"({"error":18446744073709551615})", -1},
        // Not an object: an error of its own.
        {R"([1,2])", -1},
        {R"([{"error":0}])", -1},
        {R"(5)", -1},
        {R"("x")", -1},
        {R"(null)", -1},
    };
    for (const Case& c : cases) {
        Json::Value v;
        ASSERT_TRUE(reader->Parse(c.reply, v)) << c.reply;
        EXPECT_EQ(info->GetReplyError(v), c.code) << c.reply;
    }
    Json::Value v;
    reader->Parse(R"({"error":3,"errInfo":"坏了"})", v);
    // The call also keeps the error text. The next reply replaces it, so a success empties it and
    // a reply that is no object sets a fixed text.
    info->GetReplyError(v);
    EXPECT_EQ(info->GetWebErrInfo(), "坏了");
    reader->Parse(R"({"error":0})", v);
    info->GetReplyError(v);
    EXPECT_EQ(info->GetWebErrInfo(), "");
    reader->Parse("[1]", v);
    info->GetReplyError(v);
    EXPECT_EQ(info->GetWebErrInfo(), "web返回的数据格式不对");
}

TEST_F(InfoWebTest, FailedRequestTexts) {
    auto request = [](uint8_t flags, const char* reply, uint8_t tries, uint32_t lastError) {
        JsonReaderParam p;
        // The address carries a password so that the end of the test can look for it in the log.
        p.strUrl = "/pc/index.php?a=login&user=t&psw=0123abcd";
        p.byFlags = flags;
        // The attempts made are in the upper four bits: 5 made gives (5 << 4) | 5 = 85, and the
        // text then says 5.
        p.byTries = static_cast<uint8_t>((tries << 4) | 5);
        p.dwLastError = lastError;
        // Without a reply the value stays null, as after a request that brought nothing back.
        if (reply) {
            Json::CharReaderBuilder b;
            std::string errs;
            std::unique_ptr<Json::CharReader> r(b.newCharReader());
            r->parse(reply, reply + strlen(reply), &p.jsonValue, &errs);
        }
        return p;
    };
    // A failed access shows the number of attempts and, if an error code is set, its description;
    // with code 0 the text ends after the attempts. A reply with an error shows its code and
    // information instead.
    struct Case {
        JsonReaderParam p;
        bool ok;
        std::string text;  // empty: no box
    } cases[] = {
        {request(JRP_SUCCEEDED | JRP_PARSE_JSON | JRP_SHOW_ERROR, R"({"error":0})", 1, 0), true, ""},
        // Not parsed: the reply's "error" is not read.
        {request(JRP_SUCCEEDED | JRP_SHOW_ERROR, R"({"error":5})", 1, 0), true, ""},
        {request(JRP_SUCCEEDED | JRP_PARSE_JSON | JRP_SHOW_ERROR, R"({"error":5,"errInfo":"无权"})", 1, 0),
         false, "登录时web返回错误。\n代码: 5.\n信息: 无权"},
        {request(JRP_SHOW_ERROR, nullptr, 1, 12029), false,
         "登录时访问web失败. 访问重试了1次. \n" + FormatNetError(12029, nullptr)},
        {request(JRP_SHOW_ERROR | JRP_PARSE_JSON, nullptr, 5, 0), false,
         "登录时访问web失败. 访问重试了5次. "},
        // Failed without the show bit: logged, no box.
        {request(0, nullptr, 2, 0), false, ""},
    };
    for (Case& c : cases) {
        // Emptied for each case, so the box checked below is the one this call opened.
        info->boxes.clear();
        EXPECT_EQ(info->CheckWebAccessResultAndDisplayError(&c.p, "登录"), c.ok) << c.text;
        if (c.text.empty()) {
            EXPECT_TRUE(info->boxes.empty());
        } else {
            ASSERT_EQ(info->boxes.size(), 1u);
            EXPECT_EQ(info->boxes[0].text, c.text);
            EXPECT_EQ(info->boxes[0].caption, "Web访问失败");
            EXPECT_EQ(info->boxes[0].type, 0x30u);
        }
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("psw=***"), std::string::npos);
    // The log must not hold the password in any of the lines written for the cases above.
    EXPECT_EQ(log.find("0123abcd"), std::string::npos);
}

TEST_F(InfoWebTest, LogoIsCutToMultiplesOfSixteenInBgrOrder) {
    const std::string folder = dir + "/prog";
    krplat::MakeDirs(folder + "/skin/default");
    // Neither side is a multiple of 16: 100 is cut to 96 and 50 to 48.
    QImage img(100, 50, QImage::Format_RGB32);
    img.fill(QColor(200, 40, 10));
    // The temporary painter ends with this statement, before the picture is saved. If the cut were
    // made on the right alone, these columns would remain and the colour check below would fail.
    QPainter(&img).fillRect(0, 0, 2, 50, QColor(10, 200, 40));  // the columns cut off
    ASSERT_TRUE(img.save(QString::fromStdString(folder + "/skin/default/logo.jpg"), "JPG", 100));
    info->SetProgramFolder(folder);
    uint32_t w = 0, h = 0;
    const uint8_t* px = info->GetBitmapLogoData(&w, &h);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 96u);
    EXPECT_EQ(h, 48u);
    // The first column kept is red: B, G, R in memory.
    const uint8_t* mid = px + (24 * 96 + 1) * 3;
    EXPECT_NEAR(mid[0], 10, 12);
    EXPECT_NEAR(mid[1], 40, 12);
    EXPECT_NEAR(mid[2], 200, 12);
    // The same pointer comes back, and both sizes may be null.
    EXPECT_EQ(info->GetBitmapLogoData(nullptr, nullptr), px);  // loaded once

    // A second object is needed because info has its picture loaded already and would return that.
    TestVentrel none;
    none.SetProgramFolder(dir + "/nowhere");
    EXPECT_EQ(none.GetBitmapLogoData(&w, &h), nullptr);
}

TEST_F(InfoWebTest, DestroyingWhileEveryWorkerIsBusy) {
    Write(files + "/big.jpg", std::string(100000, 'b'));
    fakeweb::FileKnobs knobs;
    knobs.pauseAfter = 1000;
    web.SetFileKnobs("/files/big.jpg", knobs);
    fakeweb::Reply slow = fakeweb::Reply::Json("{}");
    // Far longer than the test may take, so the web worker is still waiting for the reply when
    // info is destroyed.
    slow.delayMs = 60000;
    web.SetAction("slow", slow);
    info->AddDownloadMediaFileItem(Item(3, 1, 0, 0, "/files/big.jpg"), false);
    auto r = std::make_unique<JsonReaderParam>();
    r->strUrl = "/pc/index.php?a=slow";
    r->SetStandard(1);
    r->byTries = 1;
    info->AddWebAccessItem(std::move(r));
    ASSERT_TRUE(web.WaitCount("/files/big.jpg", 1, 5000));
    // Both requests have arrived, so neither worker is idle at the destruction.
    ASSERT_TRUE(web.WaitCount("slow", 1, 5000));
    const auto start = steady_clock::now();
    info.reset();
    // The bound lies below the 60 s of the reply and the 10 s join limit, so it holds only if the
    // destructor breaks off both requests.
    EXPECT_LT(steady_clock::now() - start, seconds(5));
}
