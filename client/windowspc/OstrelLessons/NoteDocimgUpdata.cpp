/*
 * Exchanges a lesson's document pages with the web servers. One worker thread sends queued web
 * calls to each server in turn; the other uploads page files and drawn pages, then reports a
 * finished document to a window or a drawn page to the room. Downloads and list queries run in the
 * caller's thread and can be ended by its run flag; page pictures come from one server chosen once
 * per object. m_lock guards both queues and the progress map, and Stop sets its flag before it
 * aborts transfers and joins the threads.
 */
#include "NoteDocimgUpdata.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "AppConfig.h"
#include "HttpFileDownloader.h"
#include "KRLog.h"
#include "KRNetCommon.h"
#include "KRPlatform.h"
#include "KRTiming.h"
#include "NoteOfficeSend.h"
#include "NoteOfficeSync.h"
#include "KRWndMessages.h"
#include "VentrelInfoEducation.h"

CNoteDocimgUpdata* g_DocumentUpdate = nullptr;

namespace {

const char kModule[] = "CNoteDocimgUpdata";
const char kIndexPath[] = "/pc/index.php";
const char kUploadPath[] = "/pc/Public/teacherTools/document/upload_doc.php";
// Retries after a failed call or upload, per server.
constexpr int kRetries = 5;
// Upload replies are read only for their status.
constexpr size_t kMaxUploadReply = 64 * 1024;
// A download runs until the downloader's own connect and stall limits end it.
constexpr unsigned kDownloadWaitStepMs = 50;
// Fetch writes this to the log as the result of a failed download; callers get 0 instead.
constexpr uint32_t kInetDownloadFailure = 0x800C0008;

// Several queued calls carry the password digest in their query, so SendToServers logs this form
// of the URL.
std::string Masked(const std::string& url) {
    return KRMaskUrlSecrets(url);
}

// A curl write callback: returning less than it was given makes curl end the transfer with an
// error. A reply of 65536 bytes passes, one more byte makes PostOnce fail. `user` points to the
// running total of one transfer.
size_t DiscardBody(char*, size_t size, size_t n, void* user) {
    auto* got = static_cast<size_t*>(user);
    *got += size * n;
    return *got > kMaxUploadReply ? 0 : size * n;
}

// The reply must be an object whose "error" is the number 0 or the text "0"; a reply without that
// member counts as refused.
bool ReplyIsOk(const Json::Value& v) {
    if (!v.isObject()) return false;
    const Json::Value& e = v["error"];
    return e.isIntegral() ? e.asInt64() == 0 : (e.isString() && e.asString() == "0");
}

// The last KiB of a JPEG holds its end mark: inside the entropy-coded data
// 0xFF is always followed by 0x00 or a restart mark, so a cut file has none.
bool JpegHasEnd(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = false;
    // Fewer than 4 bytes cannot hold both the start and the end mark.
    if (fstat(fd, &st) == 0 && st.st_size >= 4) {
        unsigned char head[2] = {0, 0};
        if (::pread(fd, head, 2, 0) == 2 && head[0] == 0xFF && head[1] == 0xD8) {
            // A 5000-byte file is read from offset 3976, a 300-byte file from its start.
            const off_t len = std::min<off_t>(st.st_size, 1024);
            std::string tail(static_cast<size_t>(len), '\0');
            // The mark may stand anywhere in the tail, so bytes added after it do not make the
            // file count as cut. A short read does.
            if (::pread(fd, tail.data(), static_cast<size_t>(len), st.st_size - len) == len)
                ok = tail.find("\xFF\xD9") != std::string::npos;
        } else {
            ok = true;  // not a JPEG: the decoder alone decides
        }
    }
    ::close(fd);
    return ok;
}

// Loads a downloaded picture; refuses one larger than kMaxPictureBytes
// before decoding it.
bool LoadPicture(const std::string& file, QImage* out) {
    QImageReader reader(QString::fromStdString(file));
    // Asks for the size without decoding the pixels; a picture whose size cannot be told this way
    // is refused.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() <= 0 || size.height() <= 0) return false;
    // Counted in 64 bits at 4 bytes a pixel: 40000x30000 needs 4,800,000,000 bytes, which would
    // overflow an int.
    if (int64_t(size.width()) * size.height() * 4 > kMaxPictureBytes) {
        KRLOG(kModule, 6, "Picture refused: %dx%d is beyond the limit.%s\n", size.width(), size.height(),
              file.c_str());
        return false;
    }
    QImage img;
    if (!reader.read(&img) || img.isNull()) return false;
    *out = std::move(img);
    return true;
}

// A null flag means the caller cannot cancel, so it never counts as cleared.
bool Cleared(const std::atomic<int>* running) { return running && !running->load(); }

// Cancels a reader's requests once the caller's run flag clears: the one in
// flight ends at once (its sockets are shut down), later ones never start.
// The caller's thread is inside the request, so a small watcher looks.
class RunFlagCancel {
public:
    // Without a run flag no thread starts and the reader gets no cancel object. Otherwise the
    // object must live as long as the request it watches, so callers declare it just before
    // reading.
    RunFlagCancel(const std::atomic<int>* running, CHttpJsonReader& reader) : m_running(running) {
        if (!running) return;
        reader.SetCancel(m_cancel);
        m_thread = std::thread([this] {
            std::unique_lock<std::mutex> lk(m_mu);
            while (!m_done) {
                if (Cleared(m_running)) {
                    m_cancel->Cancel();
                    return;
                }
                // Nothing signals a change of the run flag, so it is polled about every 20 ms. The
                // wait gives up m_mu, which lets the destructor set m_done and wake the thread
                // early.
                m_cv.wait_for(lk, std::chrono::milliseconds(kWatchStepMs));
            }
        });
    }
    ~RunFlagCancel() {
        {
            // Set under the mutex, so the watcher cannot miss the notify between testing m_done
            // and starting to wait.
            std::lock_guard<std::mutex> lk(m_mu);
            m_done = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    RunFlagCancel(const RunFlagCancel&) = delete;
    RunFlagCancel& operator=(const RunFlagCancel&) = delete;

private:
    static constexpr int kWatchStepMs = 20;
    const std::atomic<int>* m_running;
    std::shared_ptr<CKRNetCancel> m_cancel = std::make_shared<CKRNetCancel>();
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace

// Copies the lesson's values out, so the worker threads need not touch g_pVentrel later. Without a
// lesson the defaults stay; in a lesson of another class the cache servers and the teacher's uid
// stay unset.
DocExchangeContext DocExchangeContext::FromLesson() {
    DocExchangeContext c;
    if (!g_pVentrel) return c;
    c.roomId = g_pVentrel->GetRoomId();
    c.loginUid = g_pVentrel->GetLoginUserUid();
    c.pswDigest = g_pVentrel->GetLoginUserPsw();
    if (auto* edu = dynamic_cast<CVentrelInfoEducation*>(g_pVentrel)) {
        c.officeCacheIps = edu->GetOfficeCacheIp();
        if (CRoomMember* t = edu->GetTeacherMember()) c.teacherUid = t->unUid;
    }
    return c;
}

// Texts --------------------------------------------------------------------------------

std::vector<std::string> CNoteDocimgUpdata::BuildServerList(const std::string& webServer,
                                                            const std::string& officeCacheIps) {
    // The main server goes first, and ChooseServerIndex counts on finding it at index 0.
    std::vector<std::string> list;
    if (!webServer.empty()) list.push_back(webServer);
    std::string lower = officeCacheIps;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The word "null" in any mix of case means no cache servers, just like an empty text.
    if (officeCacheIps.empty() || lower == "null") {
        KRLOG(kModule, 1, "getOfficeCacheServerIP is NULL\n");
        return list;
    }
    size_t at = 0;
    // The end of the text serves as the last bar, and empty parts are dropped: "a|b||" adds a and
    // b. Repeated hosts are kept.
    while (at <= officeCacheIps.size()) {
        size_t bar = officeCacheIps.find('|', at);
        if (bar == std::string::npos) bar = officeCacheIps.size();
        if (bar > at) list.push_back(officeCacheIps.substr(at, bar - at));
        at = bar + 1;
    }
    return list;
}

// The sequence is padded to three digits but the milliseconds are not: seq 5 at 45 ms gives
// "_005_" and ends in "45}.jpg". tm counts years from 1900 and months from 0, hence the additions.
std::string CNoteDocimgUpdata::CachePictureName(uint32_t roomId, GSID id, uint32_t seq, const struct tm& utc,
                                                int ms) {
    char buf[160];
    snprintf(buf, sizeof buf, "{%u_%s_%03u_%04d%02d%02d%02d%02d%02d%d}.jpg", roomId, GsidText(id).c_str(), seq,
             utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return buf;
}

// Takes 4 to 8 digits and a lower-case ".jpg": "0012.jpg" gives 12, while "12.jpg" gives -1. Eight
// digits reach 99999999 at most, so atoi cannot overflow an int.
int CNoteDocimgUpdata::PageIndexOfName(const std::string& name) {
    if (name.size() < 8 || name.size() > 12 || name.compare(name.size() - 4, 4, ".jpg") != 0) return -1;
    const std::string digits = name.substr(0, name.size() - 4);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::atoi(digits.c_str());
}

// Leaves out index 0, the main server, as soon as there is another: with n 3 and random 7 the
// result is 7 % 2 + 1 = 2. For n 0 it still returns 0, so the caller must test for an empty list
// before indexing.
size_t CNoteDocimgUpdata::ChooseServerIndex(size_t n, uint32_t random) {
    if (n <= 1) return 0;
    return random % (n - 1) + 1;
}

std::string CNoteDocimgUpdata::ServerUrl(const std::string& host, const std::string& path) {
    if (host.empty() || !IsSafeServerPath(path)) return {};
    const bool hasScheme = host.compare(0, 7, "http://") == 0 || host.compare(0, 8, "https://") == 0;
    const std::string base = (hasScheme ? host : "http://" + host) + "/";
    CURLU* u = curl_url();
    if (!u) return {};
    std::string url, baseHost;
    char* text = nullptr;
    char* h = nullptr;
    // The host is read before and after the path is set and must be the same, so a path cannot
    // turn the request to another host.
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
        baseHost = h;
        curl_free(h);
        // Reset because the common cleanup below frees h again when the next steps do not fill it.
        h = nullptr;
        if (curl_url_set(u, CURLUPART_PATH, path.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && baseHost == h &&
            curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK)
            url = text;
    }
    curl_free(h);
    curl_free(text);
    curl_url_cleanup(u);
    return url;
}

// Object --------------------------------------------------------------------------------

CNoteDocimgUpdata::CNoteDocimgUpdata()
    : CNoteDocimgUpdata(g_pHttpJsonReader ? *g_pHttpJsonReader : CHttpJsonReader(""),
                        DocExchangeContext::FromLesson()) {}

// Each worker thread gets its own copy of the reader, and Stop aborts both copies.
CNoteDocimgUpdata::CNoteDocimgUpdata(const CHttpJsonReader& reader, DocExchangeContext context)
    : m_webServer(reader.GetServer()),
      m_ctx(std::move(context)),
      m_urlReader(reader),
      m_jobReader(reader),
      m_random(std::random_device{}()) {
    KRNetGlobalInit();
    // Comes last: the threads use the members and the network library at once.
    Start();
}

CNoteDocimgUpdata::~CNoteDocimgUpdata() {
    m_notifyWnd.store(0);
    // Joins both workers before the queues are cleared, so neither can still be using them. Jobs
    // and calls still waiting are dropped, not sent.
    Stop();
    KRLockGuard<KRMutex> lk(m_lock);
    KRLOG(kModule, 0, "CNoteDocImgUpdate release.%d\n", static_cast<int>(m_jobs.size()));
    m_jobs.clear();
    m_urls.clear();
    for (const auto& s : m_servers) KRLOG(kModule, 0, "m_vecByPassServerList release.%s\n", s.c_str());
    KRLOG(kModule, 0, "CNoteDocimgUpdata ~CNoteDocimgUpdata release over.\n");
}

void CNoteDocimgUpdata::Start() {
    KRLOG(kModule, 0, "PostTheadHandle Thead Start!!\n");
    m_urlThread = std::thread([this] { UrlPostThread(); });
    m_jobThread = std::thread([this] { PostCacheThread(); });
}

void CNoteDocimgUpdata::Stop() {
    {
        KRLockGuard<KRMutex> lk(m_lock);
        // Set under the lock, so a worker that has just found its queue empty cannot miss the
        // wake-up. It also comes before the aborts, so that a loop whose transfer was cut sees the
        // stop and does not retry.
        m_stop.store(true);
    }
    m_cv.notify_all();
    // Transfers in flight end at their next progress call.
    m_abortUploads.store(true);
    m_urlReader.Abort();
    m_jobReader.Abort();
    KRLOG(kModule, 0, "m_hPostThreadhandle Start\n");
    if (m_urlThread.joinable()) m_urlThread.join();
    KRLOG(kModule, 0, "m_hPostThreadhandle End\n");
    if (m_jobThread.joinable()) m_jobThread.join();
    KRLOG(kModule, 0, "m_hPostCacheThreadhandle End\n");
}

// Sleeps up to `ms` and returns true if the whole time passed, false as soon as Stop is called.
// The predicate keeps the notify of a newly queued job from cutting the pause short.
bool CNoteDocimgUpdata::Pause(int ms) {
    KRUniqueLock lk(m_lock);
    return !m_cv.wait_for(lk.get(), std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

void CNoteDocimgUpdata::SetRoomSender(RoomSender sender) {
    KRLockGuard<KRMutex> lk(m_senderLock);
    m_sender = std::move(sender);
}

// Built by whichever thread asks first and not changed afterwards, which is why it can be read
// without m_lock.
const std::vector<std::string>& CNoteDocimgUpdata::ServerList() {
    std::call_once(m_serversOnce, [this] { m_servers = BuildServerList(m_webServer, m_ctx.officeCacheIps); });
    return m_servers;
}

std::string CNoteDocimgUpdata::ServerAddress(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // Text that does not fit in 1023 characters gives an empty string, not a cut one, since a cut
    // query would be a different request. UrlPostThread skips the empty entry.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return buf;
}

// Queues -------------------------------------------------------------------------------

void CNoteDocimgUpdata::AddUrl(const std::string& url) {
    {
        KRLockGuard<KRMutex> lk(m_lock);
        m_urls.push_back(url);
    }
    m_cv.notify_all();
}

std::string CNoteDocimgUpdata::PopUrl() {
    KRLockGuard<KRMutex> lk(m_lock);
    if (m_urls.empty()) return {};
    std::string s = std::move(m_urls.front());
    m_urls.pop_front();
    return s;
}

void CNoteDocimgUpdata::AddFileJob(GSID id, int seq, const std::string& path, int count) {
    ServerList();
    if (path.empty()) return;
    auto job = std::make_unique<DocUploadJob>();
    job->id = id;
    job->nSeq = seq;
    job->nCount = count;
    job->path = path;
    {
        KRLockGuard<KRMutex> lk(m_lock);
        // Entry and job go in under one lock, so the worker cannot finish a page before its
        // document has an entry to count down.
        DocProgress& p = m_progress[id.Value()];
        ++p.pending;
        p.count = count;
        m_jobs.push_back(std::move(job));
    }
    m_cv.notify_all();
}

void CNoteDocimgUpdata::AddPageJob(GSID id, int seq, const QImage& picture) {
    ServerList();
    if (picture.isNull()) return;
    auto job = std::make_unique<DocUploadJob>();
    job->id = id;
    job->nSeq = seq;
    // Kind 1 is a picture held in memory; it has no progress entry, and the worker tells the room
    // about it instead of a window.
    job->nKind = 1;
    // convertToFormat may share the pixels when the format already fits, so copy() gives the job
    // its own and the caller can go on drawing.
    job->picture = std::make_unique<QImage>(picture.convertToFormat(QImage::Format_ARGB32).copy());
    {
        KRLockGuard<KRMutex> lk(m_lock);
        m_jobs.push_back(std::move(job));
    }
    m_cv.notify_all();
}

std::unique_ptr<DocUploadJob> CNoteDocimgUpdata::PopJob() {
    KRLockGuard<KRMutex> lk(m_lock);
    if (m_jobs.empty()) return nullptr;
    auto job = std::move(m_jobs.front());
    m_jobs.pop_front();
    return job;
}

// Queues each page file of the folder that matches the pattern, then returns without waiting for
// the uploads. The result is 0 in every case; the outcome comes later through `notify`, or not at
// all when nothing was queued.
int CNoteDocimgUpdata::UploadPages(GSID id, const std::string& folder, const std::string& pattern, int count,
                                   const std::atomic<int>* running, HWND notify) {
    m_notifyWnd.store(notify);
    ServerList();
    // The index comes from the name: a listing has no set order.
    std::vector<std::pair<int, std::string>> pages;
    std::error_code ec;
    // With `ec` given, a folder that cannot be opened yields no entries instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        const int index = PageIndexOfName(name);
        if (index < 0) {
            KRLOG(kModule, 6, "UploadPages skips %s: not a page name\n", name.c_str());
            continue;
        }
        pages.emplace_back(index, folder + "/" + name);
    }
    if (pages.empty()) {
        KRLOG(kModule, 0, "FindFirstFile Error.ErrCode:%d\n", ec ? ec.value() : 2);
        return 0;
    }
    // Pairs compare by index first, so the uploads run in page order.
    std::sort(pages.begin(), pages.end());
    // All jobs at once, so that the notice cannot come before the last is queued.
    {
        KRLockGuard<KRMutex> lk(m_lock);
        DocProgress& p = m_progress[id.Value()];
        // The caller's page count, not the number of files found, so FinishPageJob can also name
        // pages that had no file.
        p.count = count;
        p.notify = notify;
        for (const auto& [index, path] : pages) {
            // A cleared run flag stops further queueing only; jobs already added are still
            // uploaded and reported.
            if (running && !running->load()) break;
            auto job = std::make_unique<DocUploadJob>();
            job->id = id;
            job->nSeq = index;
            job->nCount = count;
            job->path = path;
            ++p.pending;
            m_jobs.push_back(std::move(job));
        }
        // Without a pending job no FinishPageJob call would come to remove the entry. Jobs of an
        // earlier call for the same document keep it alive.
        if (p.pending == 0) m_progress.erase(id.Value());
    }
    m_cv.notify_all();
    return 0;
}

// Queued web calls -----------------------------------------------------------------------

int CNoteDocimgUpdata::InsertDocumentRecord(GSID id, int count, bool presentation) {
    // The result of this and the next three methods says only that the call was queued; a server's
    // refusal shows up in the log alone. The id goes out here as a signed decimal, while the other
    // calls use GsidText.
    AddUrl(ServerAddress("%s?a=InsertDocumentRecord&roomid=%u&file_gsid=%lld&count=%d&isppt=%d&uid=%d&pwd=%s",
                         kIndexPath, m_ctx.roomId, static_cast<long long>(id.Value()), count,
                         presentation ? 2 : 1, static_cast<int>(m_ctx.teacherUid), m_ctx.pswDigest.c_str()));
    return 0;
}

int CNoteDocimgUpdata::SetShellOfficeGSID(GSID id, int width, int height, int color, int tool) {
    const std::string gsid = GsidText(id);
    KRLOG(kModule, 0, "Sync Office view.[uGSID:%s, width:%d, height:%d, color:%d, tools:%u]\n", gsid.c_str(), width,
          height, color, static_cast<unsigned>(tool));
    AddUrl(ServerAddress("%s?a=SetShellOfficeGSID&roomid=%u&gsid=%s&width=%d&height=%d&color=%d&tools=%d",
                         kIndexPath, m_ctx.roomId, gsid.c_str(), width, height, color, tool));
    return 0;
}

int CNoteDocimgUpdata::DeleteTempFileByGSID(uint32_t roomId, GSID id) {
    // Uses the room passed in, not the one copied at start as the neighbouring calls do.
    AddUrl(ServerAddress("%s?a=DeleteTempFileByGSID&roomid=%u&gsid=%s&uid=%d&psw=%s", kIndexPath, roomId,
                         GsidText(id).c_str(), static_cast<int>(m_ctx.teacherUid), m_ctx.pswDigest.c_str()));
    return 1;
}

int CNoteDocimgUpdata::DeleteCacheFile(GSID id, int seq) {
    AddUrl(ServerAddress("%s?a=DeleteCacheFile&roomid=%u&gsid=%s&seq=%d&uid=%d&psw=%s", kIndexPath, m_ctx.roomId,
                         GsidText(id).c_str(), seq, static_cast<int>(m_ctx.teacherUid), m_ctx.pswDigest.c_str()));
    return 0;
}

// Asks for the id in the caller's thread and waits for the answer. The result is 0 when the
// request fails or is cancelled, or when "value" is not a string GsidFromText can read.
uint64_t CNoteDocimgUpdata::GetShellOfficeGSID(const std::atomic<int>* running) {
    const std::string path = ServerAddress("%s?a=GetShellOfficeGSID&roomid=%u", kIndexPath, m_ctx.roomId);
    // A reader of its own, because m_urlReader is in use by the URL thread.
    CHttpJsonReader reader(m_webServer.c_str());
    RunFlagCancel cancel(running, reader);
    Json::Value v;
    if (Cleared(running) || !reader.ReadJsonFromServer(nullptr, path.c_str(), v) || !v.isObject()) {
        KRLOG(kModule, 0, "CacheImageUpdate Error:%s\n", path.c_str());
        return 0;
    }
    GSID id;
    const Json::Value& value = v["value"];
    if (!value.isString() || !GsidFromText(value.asString(), &id)) return 0;
    return id.Value();
}

// Threads --------------------------------------------------------------------------------

void CNoteDocimgUpdata::UrlPostThread() {
    KRLOG(kModule, 6, "UrlPostThread Start\n");
    KRLOG(kModule, 0, "thread running start:%d\n", 1);
    for (;;) {
        {
            KRUniqueLock lk(m_lock);
            while (!m_stop.load() && m_urls.empty()) m_cv.wait(lk.get());
            // Stop wins over waiting work: URLs still queued are not sent.
            if (m_stop.load()) break;
        }
        // PopUrl takes m_lock itself, so the scope holding it has to end first.
        const std::string url = PopUrl();
        if (url.empty()) continue;
        SendToServers(url);
        if (!Pause(KRGetTiming().docServerGapMs)) break;
    }
    KRLOG(kModule, 0, "thread running over:%d\n", 0);
}

// Sends one call to each server on the list. A server that fails or refuses does not keep the next
// ones from being asked.
void CNoteDocimgUpdata::SendToServers(const std::string& url) {
    const std::string masked = Masked(url);
    const KRTimingProfile t = KRGetTiming();
    for (const std::string& server : ServerList()) {
        if (Stopping()) return;
        Json::Value v;
        bool ok = m_urlReader.ReadJsonFromServer(server.c_str(), url.c_str(), v);
        // Up to 1 + 5 = 6 requests per server. The first retry follows at once; the pause comes
        // after each retry that failed.
        for (int i = 0; !ok && i < kRetries && !Stopping(); ++i) {
            KRLOG(kModule, 1, "UrlPostThread ReadJson Retry...%d....Server:%s.url:%s\n", i, server.c_str(),
                  masked.c_str());
            ok = m_urlReader.ReadJsonFromServer(server.c_str(), url.c_str(), v);
            if (!ok && !Pause(t.docRetryPauseMs)) break;
        }
        if (!ok) {
            KRLOG(kModule, 6, "UrlPostThread ReadJson Error...Server:%s.url:%s\n", server.c_str(), masked.c_str());
            if (Stopping()) {
                KRLOG(kModule, 6, "UrlPostThread GetThreadContinueStatic Return...\n");
                return;
            }
            continue;
        }
        // An answer that arrived but reports an error is not retried, since only failed reads
        // enter the loop above.
        if (!ReplyIsOk(v)) {
            KRLOG(kModule, 0, "Url Request Error.[%s]\n", masked.c_str());
            continue;
        }
        if (!Pause(t.docServerGapMs)) return;
    }
}

void CNoteDocimgUpdata::PostCacheThread() {
    KRLOG(kModule, 0, "PostCacheThread Start\n");
    for (;;) {
        {
            KRUniqueLock lk(m_lock);
            while (!m_stop.load() && m_jobs.empty()) m_cv.wait(lk.get());
            if (m_stop.load()) break;
        }
        std::unique_ptr<DocUploadJob> job = PopJob();
        if (!job) continue;
        if (job->nKind == 1) {
            // Zero means the picture was saved and offered to the servers, not that each one took
            // it. The room message goes out after those attempts.
            if (UploadCachePicture(job->id, job->nSeq, job->picture.get()) == 0) SendPageOut(job->id, job->nSeq);
        } else {
            const std::vector<std::string> failed = PostToServers("file", job->id, job->path);
            FinishPageJob(*job, failed.empty());
        }
    }
}

// Records the result of one page; the job that brings pending to 0 reports for the whole document.
void CNoteDocimgUpdata::FinishPageJob(const DocUploadJob& job, bool allServers) {
    HWND notify = 0;
    std::string missing;
    bool last = false;
    {
        KRLockGuard<KRMutex> lk(m_lock);
        auto it = m_progress.find(job.id.Value());
        // Without an entry there is nothing to count down or report.
        if (it == m_progress.end()) return;
        DocProgress& p = it->second;
        (allServers ? p.done : p.failed).insert(job.nSeq);
        if (--p.pending > 0) return;
        last = true;
        // Falls back to the window given to the latest UploadPages call, for documents queued
        // through AddFileJob alone.
        notify = p.notify ? p.notify : m_notifyWnd.load();
        // With count 4 and pages 0, 1 and 3 done, the text becomes "2". Only `done` is asked, so a
        // page that was never queued is listed too, and one that failed and later succeeded is
        // not.
        for (int i = 0; i < p.count; ++i) {
            if (p.done.count(i)) continue;
            if (!missing.empty()) missing += ",";
            missing += std::to_string(i);
        }
        // After this `p` dangles, so all that is needed was copied out above. A later upload of
        // the same document starts from a new entry.
        m_progress.erase(it);
    }
    if (!last) return;
    const std::string gsid = GsidText(job.id);
    if (!missing.empty())
        KRLOG(kModule, 6, "Pages not on every server.[GSID:%s, pages:%s]\n", gsid.c_str(), missing.c_str());
    // Posted after the lock is released, and also when pages are missing: the window learns that
    // the uploads ended, not whether they all worked.
    if (notify && !Stopping())
        krgui::PostMessage(notify, WM_NOTE_OFFICE_UPLOADED, job.id.WParam(), job.id.LParam());
}

void CNoteDocimgUpdata::SendPageOut(GSID id, int seq) {
    const auto seq32 = static_cast<uint32_t>(seq);
    const OfficeWireMessage m = MakeOfficePageOut(seq32, id);
    RoomSender sender;
    {
        KRLockGuard<KRMutex> lk(m_senderLock);
        // The sender is copied and then called without the lock, so a slow send does not block
        // SetRoomSender.
        sender = m_sender;
    }
    // From the job thread: the lesson's values are the ones copied at start.
    if (sender)
        sender(m.type, m.param1, m.param2, m.payload);
    else
        SendCustomToRoom(m_ctx.loginUid, m_ctx.roomId, m);
    KRLOG(kModule, 0, "Teacher Send Page OutMode:[GSID:%s, uSeq:%u]\n", GsidText(id).c_str(), seq32);
}

// Uploads --------------------------------------------------------------------------------

bool CNoteDocimgUpdata::PostOnce(const std::string& server, const char* type, GSID id, const std::string& file) {
    // Makes one attempt to post the file as a form with the fields type, gsid, file and submit.
    // True only for a completed transfer with a 2xx status.
    CURL* h = curl_easy_init();
    if (!h) return false;
    const std::string url = CHttpJsonReader::BuildUrl(server.c_str(), kUploadPath);
    KRNetApplyCommon(h, url);
    curl_mime* form = curl_mime_init(h);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "type");
    curl_mime_data(part, type, CURL_ZERO_TERMINATED);
    const std::string gsid = GsidText(id);
    part = curl_mime_addpart(form);
    curl_mime_name(part, "gsid");
    curl_mime_data(part, gsid.c_str(), CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    // Fails when the file cannot be read; the request is then not started.
    const bool haveFile = curl_mime_filedata(part, file.c_str()) == CURLE_OK;
    part = curl_mime_addpart(form);
    curl_mime_name(part, "submit");
    curl_mime_data(part, "upload", CURL_ZERO_TERMINATED);

    size_t got = 0;
    // An empty "Expect:" removes that header, so curl does not wait for a 100 reply before sending
    // the body.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DiscardBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    CKRNetWatch watch;
    // Ties the transfer to m_abortUploads, which Stop sets to end it.
    watch.Attach(h, &m_abortUploads);
    watch.Reset();
    // An unreadable file or a URL of 256 characters or more takes an error code instead of
    // returning, so the cleanup below still runs.
    const CURLcode rc = haveFile && url.size() < 256 ? curl_easy_perform(h) : CURLE_URL_MALFORMAT;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle goes first, because it refers to the form and the header list until it is cleaned
    // up.
    curl_easy_cleanup(h);
    curl_mime_free(form);
    curl_slist_free_all(headers);
    // By default curl reports success for a completed 404 or 500 reply, so the status is tested as
    // well.
    const bool ok = rc == CURLE_OK && status >= 200 && status < 300;
    if (!ok)
        KRLOG(kModule, 1, "Upload failed.[server:%s, type:%s, file:%s, curl:%d, status:%ld]\n", server.c_str(), type,
              file.c_str(), static_cast<int>(rc), status);
    return ok;
}

// Offers the file to each server and returns those that did not take it; an empty result means
// none failed, which is also the case for an empty server list.
std::vector<std::string> CNoteDocimgUpdata::PostToServers(const char* type, GSID id, const std::string& file) {
    std::vector<std::string> failed;
    const KRTimingProfile t = KRGetTiming();
    const auto& servers = ServerList();
    for (size_t s = 0; s < servers.size(); ++s) {
        const std::string& server = servers[s];
        if (Stopping()) {
            // After a stop the remaining servers count as failed without being tried.
            failed.push_back(server);
            continue;
        }
        bool ok = PostOnce(server, type, id, file);
        // One attempt and up to five retries, each after a pause; Pause returns false on a stop
        // and so ends the loop.
        for (int i = 0; !ok && i < kRetries && Pause(t.docRetryPauseMs); ++i) {
            KRLOG(kModule, 1, "Upload Retry...%d....Server:%s.file:%s\n", i, server.c_str(), file.c_str());
            ok = PostOnce(server, type, id, file);
        }
        if (!ok) failed.push_back(server);
        if (s + 1 < servers.size()) Pause(t.docServerGapMs);
    }
    return failed;
}

// Uploads in the caller's thread, retries and pauses included, and returns 1 whatever the servers
// answered.
int CNoteDocimgUpdata::UploadPageFile(GSID id, const std::string& path) {
    PostToServers("file", id, path);
    return 1;
}

// Saves the picture as a JPEG, uploads it and records its name on the servers that took it.
// Returns 1 only when there is no picture or it could not be saved; upload errors leave the result
// at 0.
int CNoteDocimgUpdata::UploadCachePicture(GSID id, int seq, const QImage* picture) {
    if (!picture || picture->isNull()) return 1;
    const auto now = std::chrono::system_clock::now();
    const time_t secs = std::chrono::system_clock::to_time_t(now);
    // Only the part within the second: 12345 ms leaves 345.
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    struct tm utc;
    gmtime_r(&secs, &utc);
    const std::string name = CachePictureName(m_ctx.roomId, id, static_cast<uint32_t>(seq), utc, ms);

    // Saved under the name the servers keep, in a folder of its own.
    const std::string base = krplat::DataRoot() + "/DOCV";
    krplat::MakeDirs(base);
    std::string dir = base + "/upload.XXXXXX";
    // mkdtemp writes the real name over the X's in `dir`, so the file path can be put together
    // only after it.
    const bool haveDir = ::mkdtemp(dir.data()) != nullptr;
    const std::string file = dir + "/" + name;
    bool saved = false;
    if (haveDir) {
        QImageWriter writer(QString::fromStdString(file), "jpeg");
        writer.setQuality(75);
        // JPEG has no alpha channel, so the picture is brought to RGB32 first.
        saved = writer.write(picture->convertToFormat(QImage::Format_RGB32));
    }
    if (!saved) {
        KRLOG(kModule, 0, "Bitmap Save To Jpg Error.ErrCode:%d\n", haveDir ? 1 : errno);
        if (haveDir) {
            ::unlink(file.c_str());
            ::rmdir(dir.c_str());
        }
        return 1;
    }
    const std::vector<std::string> failed = PostToServers("cache", id, file);
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());

    // Only a server that keeps the picture is told about it.
    const std::string info = ServerAddress("%s?a=SaveCacheInfo&roomid=%u&gsid=%s&seq=%d&cachefile=%s", kIndexPath,
                                           m_ctx.roomId, GsidText(id).c_str(), seq, name.c_str());
    for (const std::string& server : ServerList()) {
        if (Stopping()) break;
        // A server that missed the upload must not be given the file name, or it would list a
        // picture it does not have.
        if (std::find(failed.begin(), failed.end(), server) != failed.end()) {
            KRLOG(kModule, 0, "Write Cache Infomation Error.%s//%s\n", server.c_str(), file.c_str());
            continue;
        }
        Json::Value v;
        if (!m_jobReader.ReadJsonFromServer(server.c_str(), info.c_str(), v) || !ReplyIsOk(v))
            KRLOG(kModule, 0, "Write Cache Infomation Error.%s//%s\n", server.c_str(), file.c_str());
    }
    return 0;
}

// Downloads ------------------------------------------------------------------------------

std::string CNoteDocimgUpdata::GetSyncServer() {
    // Chosen once per object, so later page downloads keep to the same server. The download
    // methods call this for its effect on m_chosen; m_random is used only in here and needs no
    // lock.
    std::call_once(m_chooseOnce, [this] {
        const auto& servers = ServerList();
        if (servers.empty()) {
            // With no servers m_chosen stays empty, which the download methods take as a sign to
            // use the main server.
            m_chosenIndex = m_webServer + kIndexPath;
            return;
        }
        m_chosen = servers[ChooseServerIndex(servers.size(), static_cast<uint32_t>(m_random()))];
        m_chosenIndex = m_chosen + kIndexPath;
        KRLOG(kModule, 8, "Sync PPT Server:%s\n", m_chosenIndex.c_str());
    });
    return m_chosenIndex;
}

// Asks each server in list order and gathers the replies in one list. A server that cannot be read
// is passed over, and a cleared run flag returns what was gathered so far.
std::vector<DocumentListRecord> CNoteDocimgUpdata::GetDocFileList(uint32_t roomId, const std::atomic<int>* running) {
    std::vector<DocumentListRecord> out;
    const std::string path = ServerAddress("%s?a=ReceiveRecordList&roomid=%u", kIndexPath, roomId);
    KRLOG(kModule, 0, "GetDocFileList URL:%s\n", path.c_str());
    GetSyncServer();
    CHttpJsonReader reader(m_webServer.c_str());
    RunFlagCancel cancel(running, reader);
    for (const std::string& server : ServerList()) {
        if (Cleared(running)) break;
        Json::Value v;
        if (reader.ReadJsonFromServer(server.c_str(), path.c_str(), v)) ReadDocumentListReply(v, server.c_str(), out);
    }
    return out;
}

// Downloads one path to a local file and waits for the end. Returns 1 when the downloader reports
// completion, and 0 on failure, cancellation or a path ServerUrl refused; the content is left for
// the callers to check.
int CNoteDocimgUpdata::Fetch(const std::string& host, const std::string& path, const std::string& file,
                             const char* who, const std::atomic<int>* running) {
    if (Cleared(running)) return 0;
    const std::string url = ServerUrl(host, path);
    if (url.empty()) {
        KRLOG(kModule, 6, "%s refused the path %s of %s\n", who, path.c_str(), host.c_str());
        return 0;
    }
    HttpFileDownloader d;
    HttpDownloadInit init;
    init.url = url;
    init.localPath = file;
    init.maxBytes = GetDownloadLimitBytes(DownloadUse::PagePicture);
    d.Init(init);
    bool ok = false;
    if (d.Download()) {
        // Waits in 50 ms steps to look at the stop and run flags. Abort does not leave the loop:
        // it goes on until WaitFinish reports the end, so Close comes after the transfer is over.
        while (!d.WaitFinish(kDownloadWaitStepMs))
            if (Stopping() || Cleared(running)) d.Abort();
        d.Close();
        ok = d.IsCompleted() != 0;
    }
    const uint32_t result = ok ? 0 : kInetDownloadFailure;
    if (!ok) KRLOG(kModule, 6, "%s URLDownloadToFile INET_E_DOWNLOAD_FAILURE\n", who);
    KRLOG(kModule, 6, "%s URLDownloadToFile bOK = 0x%x | Url:%s | File:%s\n", who, result, url.c_str(), file.c_str());
    return ok ? 1 : 0;
}

int CNoteDocimgUpdata::DownloadTest(const std::string& path, const std::string& file,
                                    const std::atomic<int>* running) {
    GetSyncServer();
    // The server chosen by GetSyncServer, or the main one when none was.
    return Fetch(m_chosen.empty() ? m_webServer : m_chosen, path, file, "DownloadTest", running);
}

int CNoteDocimgUpdata::DownloadOnMainWebServer(const std::string& path, const std::string& file,
                                               const std::atomic<int>* running) {
    GetSyncServer();
    return Fetch(m_webServer, path, file, "DownloadOnMainWebServer", running);
}

int CNoteDocimgUpdata::CheckImageComplete(const std::string& file) {
    KRLOG(kModule, 0, "CheckImageComplete:%s\n", file.c_str());
    QImage img;
    // The end mark is looked for first, because a decoder may still return a picture from a cut
    // JPEG with part of it unfilled.
    return JpegHasEnd(file) && LoadPicture(file, &img) && img.width() > 0 && img.height() > 0 ? 1 : 0;
}

// Fetches one page into `folder`, first from the chosen server and, if that file is not a complete
// picture, once more from the main one. The 1 it returns means only that the arguments were
// usable, so callers must check the file itself.
int CNoteDocimgUpdata::DownLoadSpcifyFile(const DocumentListRecord* record, int page, const std::string& folder,
                                          const std::atomic<int>* running) {
    if (!record || folder.empty() || page < 0) {
        KRLOG(kModule, 6, "DownLoadSpcifyFile download office file Param Invalid[%d, %d]\n", record ? 1 : 0,
              folder.empty() ? 0 : 1);
        return 0;
    }
    GetSyncServer();
    char name[32];
    // Page 12 becomes "0012.jpg", the form PageIndexOfName reads back.
    snprintf(name, sizeof name, "%04d.jpg", page);
    const std::string path = record->szStorePath + "/" + name;
    KRLOG(kModule, 0, "download office page url:%s\n", path.c_str());
    const std::string file = folder + (folder.back() == '/' ? "" : "/") + name;
    DownloadTest(path, file, running);
    // The file decides, not DownloadTest's result, and a caller that has cancelled gets no second
    // download.
    if (!Cleared(running) && !CheckImageComplete(file)) {
        KRLOG(kModule, 6, "DownloadTest Image Invalid.To WebServer\n");
        DownloadOnMainWebServer(path, file, running);
    }
    return 1;
}

// Downloads a picture through a temporary file and returns it as ARGB32 owned by the caller, or
// null when it cannot be fetched, is cut or does not decode.
std::unique_ptr<QImage> CNoteDocimgUpdata::GetCacheImageByUrl(const std::string& path,
                                                              const std::atomic<int>* running) {
    const std::string dir = krplat::DataRoot() + "/DOCV/Cache";
    krplat::MakeDirs(dir);
    // A name of its own: several threads fetch cache pictures at once.
    std::string file = dir + "/XXXXXX.jpg";
    // The 4 is the length of ".jpg", which must stay behind the X's. The call also creates the
    // file, which keeps the name taken until it is removed.
    const int fd = ::mkstemps(file.data(), 4);
    if (fd < 0) {
        KRLOG(kModule, 6, "GetCacheImageByUrl cannot make a file in %s\n", dir.c_str());
        return nullptr;
    }
    ::close(fd);
    QImage img;
    // Each test runs only if the one before passed; the file is removed afterwards in either case.
    const bool ok = DownloadTest(path, file, running) && JpegHasEnd(file) && LoadPicture(file, &img);
    ::unlink(file.c_str());
    if (!ok || img.width() == 0 || img.height() == 0) {
        KRLOG(kModule, 0, "GetCacheImageByUrl width:%d, height:%d\n", img.width(), img.height());
        return nullptr;
    }
    return std::make_unique<QImage>(img.convertToFormat(QImage::Format_ARGB32));
}

// Null means a board id, a cancelled call or a failed query. A record with a null picture means
// the server answered but gave no path, or the picture could not be loaded, so callers must test
// both.
std::unique_ptr<CachePageRecord> CNoteDocimgUpdata::DownloadCacheFileSimplePage(GSID id, int seq,
                                                                                const std::atomic<int>* running) {
    if (id.IsBoard() || Cleared(running)) return nullptr;
    GetSyncServer();
    const std::string path = ServerAddress("%s?a=DownloadCacheFileSimplePage&roomid=%u&gsid=%s&seq=%d", kIndexPath,
                                           m_ctx.roomId, GsidText(id).c_str(), seq);
    KRLOG(kModule, 0, "download cache image:%s\n", path.c_str());
    CHttpJsonReader reader(m_webServer.c_str());
    Json::Value v;
    const std::string& server = m_chosen.empty() ? m_webServer : m_chosen;
    bool read = false;
    {
        // The scope ends the watcher thread once the query is done; the picture download below
        // watches the run flag itself.
        RunFlagCancel cancel(running, reader);
        read = reader.ReadJsonFromServer(server.c_str(), path.c_str(), v);
    }
    if (!read || Cleared(running)) {
        KRLOG(kModule, 0, "CacheImageUpdate Error:%s\n", path.c_str());
        return nullptr;
    }
    const std::string picPath = v.isObject() && v["path"].isString() ? v["path"].asString() : std::string();
    KRLOG(kModule, 0, "download cache image path:%s\n", picPath.c_str());
    auto rec = std::make_unique<CachePageRecord>();
    rec->id = id;
    rec->nSeq = seq;
    if (!picPath.empty()) rec->picture = GetCacheImageByUrl(picPath, running);
    return rec;
}

// Fetches the cached pages of a document one after another. Entries without a path or whose
// picture fails to load are left out, so the result can be shorter than the server's list and must
// be matched by nSeq, not by position.
std::vector<CachePageRecord> CNoteDocimgUpdata::DownLoadCacheFile(GSID id, const std::atomic<int>* running) {
    std::vector<CachePageRecord> out;
    if (id.IsBoard()) return out;
    const std::string path = ServerAddress("%s?a=DownLoadCacheFile&roomid=%u&gsid=%s", kIndexPath, m_ctx.roomId,
                                           GsidText(id).c_str());
    CHttpJsonReader reader(m_webServer.c_str());
    Json::Value v;
    bool read = false;
    {
        RunFlagCancel cancel(running, reader);
        read = reader.ReadJsonFromServer(nullptr, path.c_str(), v);
    }
    if (!read || !v.isArray()) {
        KRLOG(kModule, 0, "CacheImageUpdate Error:%s\n", path.c_str());
        return out;
    }
    for (const Json::Value& e : v) {
        // A cancelled call returns the pages loaded so far.
        if (Cleared(running)) break;
        if (!e.isObject()) continue;
        const int seq = JsonToInt(e["seq"]);
        const std::string picPath = e["path"].isString() ? e["path"].asString() : std::string();
        if (picPath.empty()) continue;
        auto pic = GetCacheImageByUrl(picPath, running);
        if (!pic) continue;
        CachePageRecord r;
        r.id = id;
        r.nSeq = seq;
        r.picture = std::move(pic);
        out.push_back(std::move(r));
    }
    return out;
}
