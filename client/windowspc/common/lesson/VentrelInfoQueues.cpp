// The lesson-information base's workers: the media-file download thread,
// the web-access thread and the FTP threads, with the checks that turn a
// finished web request or FTP job into a text for the user.
//
// Each queue's state lives in a block the thread shares, and the threads
// never reach the object: a thread that does not end within its bound is let
// go with the block it uses still alive.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <glob.h>
#include <mutex>
#include <strings.h>
#include <thread>

#include "AppConfig.h"
#include "AppLogFile.h"
#include "FtpTransferClient.h"
#include "HttpFileDownloader.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRNetErrorText.h"
#include "KRPlatform.h"
#include "KRTiming.h"
#include "KrWinApp.h"
#include "LogFile.h"
#include "VentrelInfoBase.h"
#include "WinUtility.h"

namespace {

// Where the download thread finds its bases, copied from the object.
struct DownloadBases {
    // Holds the first non-empty value found for each key, so a later entry with the same key never
    // replaces an earlier one. The map is keyed by int, and an item's 8-bit kind is looked up in
    // it directly.
    std::map<int, std::string> byKind;  // resource-URL values by kind
    std::string vcrRoot;
    std::string webServer;
};

// The function-local static is built on first use, so it does not depend on the start-up order of
// other globals. It is returned by reference because SetNetworkTypeSource assigns through it.
std::function<int()>& NetworkTypeSource() {
    static std::function<int()> source = CVentrelInfoBase::TerminalNetworkType;
    return source;
}

// Ends a worker: true when it ended within `ms`. One that runs on past
// that is logged and still joined: it may be using the downloader or the
// FTP client, which die with the object.
template <class Q>
bool JoinBounded(Q& q, std::unique_lock<std::mutex>& lk, std::thread& t, bool& finished, int ms,
                 const char* module, const char* what) {
    // The caller must hold `lk` on q.mu. wait_for releases it while waiting, which lets the worker
    // take it and set `finished`. A negative `ms` counts as 0, which only tests the flag once.
    const bool ended =
        q.doneCv.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms), [&] { return finished; });
    // The handle is moved out under the lock, so the block's own `thread` is empty afterwards and
    // can be assigned again. The lock must be dropped before join, because the worker takes the
    // same mutex on its way out and would otherwise wait for this caller forever.
    std::thread th = std::move(t);
    lk.unlock();
    if (!ended) KRLOG(module, 0, "TerminateThread %s = %d\n", what, 1);
    if (th.joinable()) th.join();
    lk.lock();
    return ended;
}

// Builds an item's address from the first source that applies: the configured base of its kind,
// vcrRoot for kind 2, the item's own full URL, and last the web server. Kinds 2 to 4 skip the
// configured bases, so kinds 3 and 4 go straight to the last two sources. With `encode` only the
// item's path is encoded, never the base.
std::string ComposeUrl(const CRoomResItem& item, const DownloadBases& b, bool encode) {
    std::string base;
    if (item.kind < 2 || item.kind > 4) {
        auto it = b.byKind.find(item.kind);
        if (it != b.byKind.end()) base = it->second;
    }
    if (base.empty() && item.kind == 2) base = b.vcrRoot;
    if (!base.empty() && base.back() != '/') base += '/';
    // A configured base takes precedence: a path is treated as a full URL only when no base was
    // found.
    const size_t scheme = item.path.find("://");
    if (base.empty() && scheme != std::string::npos) {
        // A full URL: scheme, host and port stay as they are.
        const size_t slash = item.path.find('/', scheme + 3);
        // With "://" at index 4, the search for the path's slash starts at 7, just past the two
        // slashes of the scheme. Without a later slash, substr(0, npos) takes the whole text as
        // head and the rest stays empty.
        const std::string head = item.path.substr(0, slash);
        const std::string rest = slash == std::string::npos ? std::string() : item.path.substr(slash);
        return head + (encode ? UrlEncode(rest.c_str()) : rest);
    }
    if (base.empty()) base = "http://" + b.webServer + "/";
    // The base ends with '/' by now, so leading slashes are dropped to avoid doubling it:
    // "//a/b.png" is appended as "a/b.png".
    size_t start = 0;
    while (start < item.path.size() && item.path[start] == '/') ++start;
    const std::string rel = item.path.substr(start);
    return base + (encode ? UrlEncode(rel.c_str()) : rel);
}

// True when `rel` below `root` stays inside it.
bool StaysBelow(const std::string& root, const std::string& rel) {
    // An empty name would mean the root itself, and a leading '/' an absolute path; both are
    // refused before any joining.
    if (rel.empty() || rel[0] == '/') return false;
    // Works on the text alone, so the file need not exist. With root "/d", the name "a/../../x"
    // normalises to "/x" and fails the prefix test, while "a/.." becomes "/d/" and fails the
    // length test. The root keeps its trailing slash so that a sibling such as "/d2/x" does not
    // pass as being inside "/d".
    const std::filesystem::path full = std::filesystem::path(root + "/" + rel).lexically_normal();
    const std::string r = std::filesystem::path(root + "/").lexically_normal().string();
    return full.string().compare(0, r.size(), r) == 0 && full.string().size() > r.size();
}

// Hands FTP client reports to the item's window; `seen` learns each first.
class WindowReportReceiver : public IKRReportReceiver {
public:
    explicit WindowReportReceiver(HWND hwnd, std::function<void(WPARAM, LPARAM)> seen = nullptr)
        : m_hwnd(hwnd), m_seen(std::move(seen)) {}
    // The callback runs before the report is posted, so what it records is already in place when
    // the window handles the message.
    void OnReport(std::unique_ptr<CKRReport> r) override {
        if (m_seen) m_seen(r->WParam(), r->LParam());
        krgui::PostMessage(m_hwnd, r->Message(), r->WParam(), r->LParam());
    }

private:
    HWND m_hwnd;
    std::function<void(WPARAM, LPARAM)> m_seen;
};

}  // namespace

// Queue blocks --------------------------------------------------------------------

struct CVentrelInfoBase::DownloadQueue {
    // Guards everything in this block and also the flags and path of the queued items, which the
    // worker changes while the GUI thread may ask for them.
    std::mutex mu;
    std::condition_variable cv;
    // Signalled after every item as well as at the thread's end, because it serves two kinds of
    // waiter: RemoveDownloadItemsOfKinds waits for `busy` to fall, JoinBounded for `finished` to
    // rise.
    std::condition_variable doneCv;
    std::deque<std::shared_ptr<CRoomResItem>> list;
    std::thread thread;
    // Set at the start and lowered by StopDownloadThread or a failed start, not by the worker. The
    // worker reports its own end through `finished`.
    bool running = false;
    bool finished = true;
    bool stop = false;
    // True from the moment an item leaves the list until its result is stored. Meanwhile the item
    // is in no list, so `busyKind` is how others learn what is being fetched.
    bool busy = false;
    uint8_t busyKind = 0;
    // Set only during a transfer. It is shared so that another thread can call Abort on it while
    // the worker waits for it.
    std::shared_ptr<HttpFileDownloader> downloader;
    DownloadBases bases;
    std::string root;
};

// Has the same protocol as the download block, but its requests are owned by the list alone: once
// taken, a request belongs to the worker until it is posted.
struct CVentrelInfoBase::WebQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable doneCv;
    std::deque<std::unique_ptr<JsonReaderParam>> list;
    std::thread thread;
    bool running = false;
    bool finished = true;
    bool stop = false;
    CHttpJsonReader* reader = nullptr;  // the thread's own, while it runs
};

struct CVentrelInfoBase::FtpQueue {
    // A thread that ends by itself sets `finished` but leaves `running` true, so a slot is in use
    // only when `running` is true and `finished` is false. Its handle stays joinable until
    // StartFtpThread reuses the slot or StopFtpThreads joins it.
    struct Slot {
        std::thread thread;
        bool running = false;
        bool finished = true;
        bool stop = true;
        std::shared_ptr<FtpTransferClient> client;
        // The same object as the queued job, not a copy, so a cancel can set its flag and a
        // progress query can read it during the transfer.
        std::shared_ptr<FtpItem> current;
    };
    std::mutex mu;  // the queue, the current items and the thread table
    std::condition_variable cv;
    std::condition_variable doneCv;
    std::deque<std::shared_ptr<FtpItem>> list;
    Slot workers[2];
    // Counts jobs between being taken and being finished; `running` below counts threads.
    // AddFtpItem compares the two to decide on a second thread.
    int active = 0;
    int running = 0;
};

namespace {

void PostFtpReport(CVentrelInfoBase::FtpQueue* q, const FtpItem& item, WPARAM step);

}  // namespace

// Construction -------------------------------------------------------------------

CVentrelInfoBase::CVentrelInfoBase(uint32_t roomId, int32_t roomParam)
    : m_unRoomId(roomId),
      m_nRoomParam(roomParam),
      m_download(std::make_shared<DownloadQueue>()),
      m_web(std::make_shared<WebQueue>()),
      m_ftp(std::make_shared<FtpQueue>()) {
    m_programFolder = krplat::ProgramFolder();
    // The source captures `this`, so it must be withdrawn before the object dies; the destructor
    // does that first.
    SetMainWebRootSource([this] {
        std::string root;
        GetMainWebRootUrl(&root);
        return root;
    });
}

CVentrelInfoBase::~CVentrelInfoBase() {
    SetMainWebRootSource(nullptr);
    // The queues are emptied before their threads are stopped, so a worker that finishes its
    // current job finds nothing more to take. The members and lists are cleared only after all
    // workers have been stopped.
    ClearDownloadQueue();
    StopDownloadThread();
    StopWebAccessThread();
    ClearFtpQueue();
    StopFtpThreads(false);
    ClearAdMap();
    ClearMediaFileLists(0);
    ClearMembers();
    ClearSeats();
    ClearResourceUrls();
    ClearWebAccessQueue();
}

std::string CVentrelInfoBase::CacheRoot() {
    return krplat::DataRoot();
}

// Gathers the addresses on the calling thread, since the worker cannot read the object. The copy
// is built outside the lock and moved in under it, so the worker sees either the old set or the
// new one, never a mixture.
void CVentrelInfoBase::RefreshDownloadBases() {
    DownloadBases b;
    for (const ResourceUrlItem& r : m_vecResourceUrls)
        if (!r.value.empty() && !b.byKind.count(r.key)) b.byKind[r.key] = r.value;
    if (m_pGuestLoginInfo) b.vcrRoot = m_pGuestLoginInfo->pszVcrRoot;
    b.webServer = GetWebServer();
    std::lock_guard<std::mutex> lk(m_download->mu);
    m_download->bases = std::move(b);
}

// Download queue -------------------------------------------------------------------

void CVentrelInfoBase::AddDownloadMediaFileItem(std::shared_ptr<CRoomResItem> item, bool atFront) {
    if (!item) {
        KRLOG("AddDownloadMediaFileItem", 6, "add failed pMFI = %d\n", 0);
        return;
    }
    // Done before the item is queued, because the worker copies the bases at the moment it takes
    // an item.
    RefreshDownloadBases();
    bool start;
    {
        std::lock_guard<std::mutex> lk(m_download->mu);
        if (atFront)
            m_download->list.push_front(std::move(item));
        else
            m_download->list.push_back(std::move(item));
        // Read under the same lock as the insertion. The start itself comes after the lock is
        // released, since StartDownloadThread takes the same non-recursive mutex.
        start = !m_download->running;
    }
    m_download->cv.notify_all();
    if (start) StartDownloadThread();
}

// Affects waiting items only; one already taken by the worker goes on to its end.
void CVentrelInfoBase::ClearDownloadQueue() {
    std::lock_guard<std::mutex> lk(m_download->mu);
    m_download->list.clear();
}

void CVentrelInfoBase::RemoveDownloadItemsOfKinds(const std::vector<uint8_t>& kinds) {
    auto has = [&](uint8_t k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
    std::unique_lock<std::mutex> lk(m_download->mu);
    // The item being fetched is no longer in the list, so it is aborted separately, and only if
    // its kind matches. The wait releases the mutex so that the worker can clear `busy`. It is
    // bounded, and the list is filtered afterwards even if the worker has not finished.
    if (m_download->busy && has(m_download->busyKind) && m_download->downloader) {
        m_download->downloader->Abort();
        m_download->doneCv.wait_for(lk, std::chrono::milliseconds(990), [&] { return !m_download->busy; });
    }
    auto& l = m_download->list;
    l.erase(std::remove_if(l.begin(), l.end(), [&](const auto& i) { return has(i->kind); }), l.end());
}

static void DownloadThreadProc(std::shared_ptr<CVentrelInfoBase::DownloadQueue> q);

// Stops any earlier thread first, so one block never has two workers.
bool CVentrelInfoBase::StartDownloadThread() {
    StopDownloadThread();
    bool failed = false;
    {
        // The flags are set before the thread is created, so it cannot start with a leftover
        // `stop`. The new thread needs this mutex at once, so it waits until its handle has been
        // stored.
        std::lock_guard<std::mutex> lk(m_download->mu);
        m_download->stop = false;
        m_download->finished = false;
        m_download->running = true;
        // Read here once for each start: a running worker keeps the cache folder it began with.
        m_download->root = CacheRoot();
        try {
            m_download->thread = std::thread(DownloadThreadProc, m_download);
        } catch (const std::system_error&) {
            m_download->running = false;
            m_download->finished = true;
            KRLOG("StartDownloadThread", 6, "CreateThread dwDownloadThreadProc failed\n");
            failed = true;
        }
    }
    // The box is shown after the mutex is released, so the queue is not blocked while the user
    // reads it.
    if (failed) ShowMsgBox("启动下载线程失败!", "提示", 0);
    return !failed;
}

// Ends the worker but does not empty the list: items still waiting are taken up by the next start.
void CVentrelInfoBase::StopDownloadThread() {
    std::unique_lock<std::mutex> lk(m_download->mu);
    if (!m_download->running) {
        KRLOG("StopDownloadThread", 0, "m_hDownload == false, not post quit message\n");
        return;
    }
    // `stop` is raised in the same locked section as the Abort. A worker that has not yet
    // registered its downloader then reads the flag when it does, and starts no transfer.
    m_download->stop = true;
    if (m_download->downloader) m_download->downloader->Abort();
    m_download->cv.notify_all();
    const bool ended = JoinBounded(*m_download, lk, m_download->thread, m_download->finished,
                                   KRGetTiming().infoStopJoinMs, "StopDownloadThread", "m_hDownload");
    m_download->running = false;
    if (!ended) {
        // The old thread keeps the old block; the queue moves to a new one.
        auto fresh = std::make_shared<DownloadQueue>();
        // The waiting items and the bases move over; `root` does not need to, because
        // StartDownloadThread sets it again.
        fresh->list = std::move(m_download->list);
        fresh->bases = m_download->bases;
        // `lk` refers to the mutex inside the old block, so it must be released before the
        // assignment below, which may destroy that block.
        lk.unlock();
        m_download = std::move(fresh);
    }
}

// An empty file counts as missing, so a download that created a file but wrote nothing is tried
// again.
bool CVentrelInfoBase::FileExistsNonEmpty(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// For "/c/12_3.jpg" the prefix is "12_" and the extension ".jpg": "12_2.jpg" is deleted, while
// "12_2.png", "13_3.jpg" and the file itself stay.
int CVentrelInfoBase::DeleteOtherCachedVersions(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t us = name.find('_');
    // Without an underscore there is no common prefix to recognise other versions by, so nothing
    // is deleted.
    if (us == std::string::npos) return 0;
    const size_t dot = name.rfind('.');
    // A dot before the underscore belongs to the prefix and is no extension. The extension is then
    // empty and any file with the prefix matches.
    const std::string ext = dot == std::string::npos || dot < us ? std::string() : name.substr(dot);
    int n = 0;
    std::error_code ec;
    // With the error code passed in, a folder that cannot be opened gives an empty loop instead of
    // an exception.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string other = e.path().filename().string();
        if (other == name || !e.is_regular_file(ec)) continue;
        if (other.compare(0, us + 1, name, 0, us + 1) != 0) continue;
        // The length test comes first: it keeps the subtraction from wrapping below zero and stops
        // prefix and extension from overlapping in a short name.
        if (other.size() < us + 1 + ext.size() ||
            other.compare(other.size() - ext.size(), ext.size(), ext) != 0)
            continue;
        if (::unlink(e.path().c_str()) == 0) ++n;
    }
    return n;
}

bool CVentrelInfoBase::GetItemLocalPath(const CRoomResItem* item, std::string* path) const {
    if (!item) return false;
    std::lock_guard<std::mutex> lk(m_download->mu);
    // The worker sets this flag and the cache path under one lock. Once the flag is seen, `path`
    // is the name below the cache root and no longer the server's path. On false, the output is
    // left untouched.
    if (!(item->flags & CRoomResItem::FLAG_PRESENT)) return false;
    if (path) *path = item->path;
    return true;
}

std::string CVentrelInfoBase::GetMediaFileUrl(const CRoomResItem* item) const {
    if (!item || (item->flags & CRoomResItem::FLAG_PRESENT)) return std::string();
    DownloadBases b;
    {
        std::lock_guard<std::mutex> lk(m_download->mu);
        // Copied so that the address is composed without holding the lock.
        b = m_download->bases;
    }
    return ComposeUrl(*item, b, false);
}

// Handles one item at a time: it takes the item under the lock, works from private copies without
// it, then stores the result under it again. The long transfer therefore never blocks the GUI
// thread's calls on the queue.
static void DownloadThreadProc(std::shared_ptr<CVentrelInfoBase::DownloadQueue> q) {
    // Used both as the longest wait for a new item and as the interval at which a running transfer
    // checks for a stop.
    const int takeMs = KRGetTiming().infoDownloadTakeMs;
    for (;;) {
        std::shared_ptr<CRoomResItem> item;
        CRoomResItem snap;
        DownloadBases bases;
        std::string root;
        {
            std::unique_lock<std::mutex> lk(q->mu);
            if (q->stop) break;
            if (q->list.empty())
                q->cv.wait_for(lk, std::chrono::milliseconds(takeMs),
                               [&] { return q->stop || !q->list.empty(); });
            if (q->stop) break;
            if (q->list.empty()) continue;
            // `item` keeps the object alive even if every list drops it meanwhile. `snap` is what
            // the unlocked code reads, since the shared fields may be touched only under the
            // mutex.
            item = std::move(q->list.front());
            q->list.pop_front();
            q->busy = true;
            q->busyKind = item->kind;
            snap = *item;
            bases = q->bases;
            root = q->root;
        }
        KRLOG("dwDownloadThreadProc", 0, "dwDownloadThreadProc pMFI->strName = %s begin to download\n",
              snap.name.c_str());
        std::string rel;
        bool have = false;
        const bool present = snap.flags & CRoomResItem::FLAG_PRESENT;
        // An item that is already present needs no fetch, but it still passes through the
        // reporting below, so a caller that asked to be notified gets its message.
        if (present) {
            rel = snap.path;
            have = true;
        } else if (!snap.GetLocalPath(&rel) || !StaysBelow(root, rel)) {
            // A server name that would leave the cache is never fetched.
            KRLOG("dwDownloadThreadProc", 6, "refused cache name for id = %d\n", snap.id);
        } else {
            const std::string full = root + "/" + rel;
            // A usable copy on disk counts as done without any request. If there is neither a copy
            // nor a server path, `have` stays false and the item ends without a message.
            if (CVentrelInfoBase::FileExistsNonEmpty(full)) {
                have = true;
            } else if (!snap.path.empty()) {
                // The cache name may contain folders. `full` always has a slash, since it is
                // joined from root, "/" and name, so rfind cannot fail.
                krplat::MakeDirs(full.substr(0, full.rfind('/')));
                const std::string url = ComposeUrl(snap, bases, true);
                KRLOG("dwDownloadThreadProc", 0,
                      "dwDownloadThreadProc pHttpDownload->Init csUrlEncode = %s strLocalFileName = %s\n",
                      KRMaskUrlSecrets(url).c_str(), rel.c_str());
                auto dl = std::make_shared<HttpFileDownloader>();
                HttpDownloadInit init;
                init.url = url;
                init.localPath = full;
                // Kinds 2 and 3 get the member-picture limit, all others the cache-file limit.
                init.maxBytes = GetDownloadLimitBytes(
                    snap.kind == 2 || snap.kind == 3 ? DownloadUse::MemberPicture : DownloadUse::CacheFile);
                dl->Init(init);
                bool stopping;
                {
                    // Registering the downloader and reading `stop` are one step under the lock.
                    // Either the stopping thread finds the downloader and aborts it, or this
                    // thread sees the flag and does not start.
                    std::lock_guard<std::mutex> lk(q->mu);
                    q->downloader = dl;
                    stopping = q->stop;
                }
                bool ok = false;
                std::string reason;
                if (!stopping && dl->Download() == 1) {
                    // WaitFinish returns false each time the interval runs out, which gives the
                    // loop a regular chance to notice a stop.
                    while (!dl->WaitFinish(static_cast<unsigned>(takeMs))) {
                        std::lock_guard<std::mutex> lk(q->mu);
                        if (q->stop) dl->Abort();
                    }
                    {
                        // Catches a stop raised after the last check in the loop, before the
                        // result is read.
                        std::lock_guard<std::mutex> lk(q->mu);
                        if (q->stop) dl->Abort();
                    }
                    dl->Close();
                    ok = dl->IsCompleted() && !dl->IsAborted();
                    // Older versions go only once this one is whole: a failed
                    // download leaves the last good copy.
                    if (ok) CVentrelInfoBase::DeleteOtherCachedVersions(full);
                    if (!ok) reason = dl->IsAborted() ? "取消下载." : dl->GetErrorText();
                } else {
                    reason = stopping ? "取消下载." : dl->GetErrorText();
                }
                {
                    // Unregistered before the result is dealt with, so a later Abort cannot be
                    // aimed at a transfer that is over.
                    std::lock_guard<std::mutex> lk(q->mu);
                    q->downloader.reset();
                }
                // Whatever was written is deleted on failure. A partial file is not empty, so
                // FileExistsNonEmpty would take it for a complete copy next time.
                if (!ok) {
                    AppLogFilePrintf("下载%s到%s时失败,原因:%s", KRMaskUrlSecrets(url).c_str(), rel.c_str(),
                                     reason.c_str());
                    KRLOG("dwDownloadThreadProc", 6, "download failed reason = %s\n", reason.c_str());
                    ::unlink(full.c_str());
                    KRLOG("dwDownloadThreadProc", 0, "strLocalFileName = %s maybe not full, so DeleteFile\n",
                          rel.c_str());
                }
                have = ok;
            }
        }
        if (have) {
            CRoomResItem* copy;
            {
                // Flag and path change together, so no reader can see one without the other. The
                // copy is taken under the same lock, and the message is posted outside it. A
                // failed download never gets here, so it sends no message.
                std::lock_guard<std::mutex> lk(q->mu);
                item->flags |= CRoomResItem::FLAG_PRESENT;
                item->path = rel;
                copy = (item->flags & CRoomResItem::FLAG_NOTIFY) ? new CRoomResItem(*item) : nullptr;
            }
            if (copy && !PostMainWndMessage(WM_MEDIA_FILE_DOWNLOADED, static_cast<WPARAM>(copy->id),
                                            reinterpret_cast<LPARAM>(copy), krgui::FreeDelete<CRoomResItem>))
                delete copy;
        }
        KRLOG("dwDownloadThreadProc", 0, "dwDownloadThreadProc pMFI->strName = %s download end\n",
              snap.name.c_str());
        {
            // Lowered only after the result has been stored, so whoever waits for `busy` to fall
            // finds the item in its final state.
            std::lock_guard<std::mutex> lk(q->mu);
            q->busy = false;
            q->busyKind = 0;
        }
        q->doneCv.notify_all();
    }
    std::lock_guard<std::mutex> lk(q->mu);
    q->busy = false;
    q->busyKind = 0;
    // The thread's last act under the lock. JoinBounded wakes on it and then joins.
    q->finished = true;
    q->doneCv.notify_all();
}

// Web access ---------------------------------------------------------------------------

void CVentrelInfoBase::AddWebAccessItem(std::unique_ptr<JsonReaderParam> request) {
    if (!request) return;
    bool start;
    {
        std::lock_guard<std::mutex> lk(m_web->mu);
        m_web->list.push_back(std::move(request));
        // Decided under the lock that queued the request; the start follows outside it, because
        // StartWebAccessThread takes the mutex too.
        start = !m_web->running;
    }
    m_web->cv.notify_all();
    if (start) StartWebAccessThread();
}

// Ownership passes to the message, together with the function that frees it. Only when posting
// fails is the request deleted here.
static void PostWebResult(std::unique_ptr<JsonReaderParam> request) {
    JsonReaderParam* p = request.release();
    if (!PostMainWndMessage(WM_WEB_ACCESS_RESULT, 0, reinterpret_cast<LPARAM>(p),
                            krgui::FreeDelete<JsonReaderParam>))
        delete p;
}

// Runs the request on the calling thread and blocks until it is done, yet delivers the result by
// message like the queue, so the same handler serves both. A request with no reader available is
// still posted, just not run.
void CVentrelInfoBase::DoWebAccessNow(std::unique_ptr<JsonReaderParam> request) {
    if (!request) return;
    if (!request->pReader) request->pReader = m_pHttpJsonReader;
    if (request->pReader) DoHttpJsonReader(request.get());
    PostWebResult(std::move(request));
}

// Also runs on the calling thread. It needs a reader already set, posts nothing and leaves the
// result in the request, which stays the caller's.
bool CVentrelInfoBase::RunJsonReaderThread(JsonReaderParam* request) {
    if (!request || !request->pReader) return false;
    DoHttpJsonReader(request);
    return (request->byFlags & JRP_SUCCEEDED) != 0;
}

void CVentrelInfoBase::ClearWebAccessQueue() {
    std::lock_guard<std::mutex> lk(m_web->mu);
    m_web->list.clear();
}

static void WebThreadProc(std::shared_ptr<CVentrelInfoBase::WebQueue> q,
                          std::unique_ptr<CHttpJsonReader> reader) {
    const int takeMs = KRGetTiming().infoWebTakeMs;
    {
        // The raw pointer is published so that StopWebAccessThread can abort a request in
        // progress; the thread itself owns the reader.
        std::lock_guard<std::mutex> lk(q->mu);
        q->reader = reader.get();
    }
    for (;;) {
        std::unique_ptr<JsonReaderParam> request;
        {
            std::unique_lock<std::mutex> lk(q->mu);
            if (q->stop) break;
            if (q->list.empty())
                q->cv.wait_for(lk, std::chrono::milliseconds(takeMs),
                               [&] { return q->stop || !q->list.empty(); });
            if (q->stop) break;
            if (q->list.empty()) continue;
            request = std::move(q->list.front());
            q->list.pop_front();
        }
        // A request that brings its own reader keeps it; the thread's reader only fills the gap.
        if (!request->pReader) request->pReader = reader.get();
        if (request->pReader) DoHttpJsonReader(request.get());
        PostWebResult(std::move(request));
    }
    std::lock_guard<std::mutex> lk(q->mu);
    // Withdrawn before the reader is destroyed and under the lock, so StopWebAccessThread cannot
    // call Abort on a freed object.
    q->reader = nullptr;
    reader.reset();
    q->finished = true;
    q->doneCv.notify_all();
}

bool CVentrelInfoBase::StartWebAccessThread() {
    StopWebAccessThread();
    std::unique_ptr<CHttpJsonReader> reader;
    // The thread gets its own copy, made here on the caller's side. Changes to the object's reader
    // after this reach the thread only at the next start. Without a reader the thread still runs
    // and posts its requests back.
    if (m_pHttpJsonReader) reader = std::make_unique<CHttpJsonReader>(*m_pHttpJsonReader);
    bool failed = false;
    {
        std::lock_guard<std::mutex> lk(m_web->mu);
        m_web->stop = false;
        m_web->finished = false;
        m_web->running = true;
        try {
            m_web->thread = std::thread(WebThreadProc, m_web, std::move(reader));
        } catch (const std::system_error&) {
            m_web->running = false;
            m_web->finished = true;
            KRLOG("StartWebAccessThread", 6, "CreateThread dwWebAccessThreadProc failed\n");
            failed = true;
        }
    }
    if (failed) ShowMsgBox("启动web访问线程失败!", "提示", 0);
    return !failed;
}

void CVentrelInfoBase::StopWebAccessThread() {
    std::unique_lock<std::mutex> lk(m_web->mu);
    if (!m_web->running) return;
    m_web->stop = true;
    if (m_web->reader) m_web->reader->Abort();
    m_web->cv.notify_all();
    const bool ended = JoinBounded(*m_web, lk, m_web->thread, m_web->finished, KRGetTiming().infoStopJoinMs,
                                   "StopWebAccessThread", "m_hWebAccess");
    m_web->running = false;
    if (!ended) {
        // Waiting requests move to the new block, so the next start handles them.
        auto fresh = std::make_shared<WebQueue>();
        fresh->list = std::move(m_web->list);
        lk.unlock();
        m_web = std::move(fresh);
    }
}

namespace {
// The error text of a reply that is not an object (it has none of its own).
constexpr char kReplyNotObjectText[] = "web返回的数据格式不对";
}  // namespace

int CVentrelInfoBase::GetReplyError(const Json::Value& reply) {
    // Every action's reply is an object; anything else is the action failing,
    // never a reply to index.
    if (!reply.isObject()) {
        m_pszWebErrInfo = kReplyNotObjectText;
        return -1;
    }
    int code = 0;
    // A null error means success.
    const Json::Value& e = JsonMember(reply, "error");
    if (!e.isNull()) {
        // Read as the type it has: an unsigned above the signed range is no
        // signed number.
        const bool zero = (e.type() == Json::intValue && e.asLargestInt() == 0) ||
                          (e.type() == Json::uintValue && e.asLargestUInt() == 0) ||
                          (e.isString() && e.asString() == "0");
        if (!zero) {
            // An error that is none of the three zeros but converts to 0 becomes -1, so a failure
            // never looks like success. A value of 4294967295 also ends up as -1 through the cast,
            // which is still non-zero.
            const uint32_t n = JsonToUInt(e);
            code = n != 0 ? static_cast<int>(n) : -1;
        }
    }
    if (code != 0) {
        std::string info;
        // The stored text is replaced on failure and cleared on success, so after each call it
        // describes that reply alone.
        JsonGetString(JsonMember(reply, "errInfo"), info, true);
        m_pszWebErrInfo = info;
    } else {
        m_pszWebErrInfo.clear();
    }
    return code;
}

bool CVentrelInfoBase::CheckWebAccessResultAndDisplayError(const JsonReaderParam* request,
                                                           const char* action) {
    if (!request) return true;
    const char* act = action ? action : "";
    std::string text;
    int code;
    char buf[160];
    if (request->byFlags & JRP_SUCCEEDED) {
        // A request that did not ask for JSON is judged by the transfer alone; only a parsed reply
        // can carry an error of its own.
        if (!(request->byFlags & JRP_PARSE_JSON)) return true;
        code = GetReplyError(request->jsonValue);
        if (code == 0) return true;
        // Only the fixed words and the number go through the buffer. The caller's action and the
        // service's text have no known length and are appended as strings.
        snprintf(buf, sizeof buf, "时web返回错误。\n代码: %d.\n信息: ", code);
        text = std::string(act) + buf + m_pszWebErrInfo;
    } else if (request->dwLastError == KRNET_ERR_OPERATION_CANCELLED) {
        // The user ended the wait: nothing to tell.
        KRLOG("CheckWebAccessResultAndDisplayError", 0, "%s: cancelled\n", act);
        return false;
    } else {
        snprintf(buf, sizeof buf, "时访问web失败. 访问重试了%d次. ", request->TriesDone());
        text = std::string(act) + buf;
        if (request->dwLastError != 0) text += "\n" + FormatNetError(request->dwLastError, nullptr);
        // A failed transfer has no code from the service, so -1 stands for it.
        code = -1;
    }
    KRLOG("CheckWebAccessResultAndDisplayError", 0, "%s\n", text.c_str());
    ShowWebAccessError(request, text, code, m_pszWebErrInfo);
    return false;
}

void CVentrelInfoBase::ShowWebAccessError(const JsonReaderParam* request, const std::string& text, int code,
                                          const std::string& errorText) {
    (void)code;
    (void)errorText;
    if (!request) return;
    // The box depends on the request's flag, while the log entry below is written either way.
    if (request->byFlags & JRP_SHOW_ERROR) ShowMsgBox(text, "Web访问失败", 0x30);
    // The request's digest never reaches the log in clear.
    AppLogFilePrintf("%s%s", text.c_str(), KRMaskUrlSecrets(request->strUrl).c_str());
}

int CVentrelInfoBase::ShowMsgBox(const std::string& text, const std::string& caption, unsigned type) {
    return KRShowPlainMessageBox(text, caption, type);
}

// FTP queue ------------------------------------------------------------------------------

namespace {

void PostFtpReport(CVentrelInfoBase::FtpQueue* q, const FtpItem& item, WPARAM step) {
    (void)q;
    // A job without a window or a message number runs silently.
    if (!item.hWnd || !item.message) return;
    // The window receives its own copy, so it can read and free it while the worker goes on
    // changing the job.
    auto* copy = new FtpItem(item);
    if (!krgui::PostMessage(item.hWnd, item.message, step, reinterpret_cast<LPARAM>(copy),
                            krgui::FreeDelete<FtpItem>))
        delete copy;
}

struct FtpUrl {
    std::string host;
    int port = 21;
    std::string path;
};

// After the scheme, "h:2121/a/b" gives host "h", port 2121 and path "/a/b"; "h" alone gives port
// 21 and an empty path. The scheme is compared without regard to case, and `out` is written only
// when it matches.
bool ParseFtpUrl(const std::string& url, FtpUrl* out) {
    if (url.size() < 6 || strncasecmp(url.c_str(), "ftp://", 6) != 0) return false;
    const std::string rest = url.substr(6);
    const size_t slash = rest.find('/');
    const std::string hostPort = rest.substr(0, slash);
    const size_t colon = hostPort.find(':');
    out->host = hostPort.substr(0, colon);
    out->port = colon == std::string::npos ? 21 : atoi(hostPort.c_str() + colon + 1);
    out->path = slash == std::string::npos ? std::string() : rest.substr(slash);
    return true;
}

void ShowFtpErrorImpl(const FtpTransferClient& client, const FtpItem& item, const char* action,
                      bool isDelete) {
    const std::string text = CVentrelInfoBase::FtpErrorText(client, item, action);
    AppLogFilePrintf("%s", item.url.c_str());
    AppLogFilePrintf("%s", text.c_str());
    // Both texts are logged in every case, but a delete sends nothing to the window.
    if (isDelete || !item.hWnd || !item.message) return;
    char* heap = krgui::NewHeapText(text.c_str());
    if (!krgui::PostMessage(item.hWnd, item.message, FTP_REPORT_ERROR, reinterpret_cast<LPARAM>(heap),
                            krgui::FreeHeapText))
        krgui::FreeHeapText(reinterpret_cast<LPARAM>(heap));
}

// Accepts two forms of `url`. A full one supplies host, port and path, and the server entry only
// the account. Anything else is taken as a remote path on the job's server, reached through its
// own address and port.
bool DeleteFtpFileImpl(FtpTransferClient& client, const FtpItem& item) {
    FtpUrl u;
    const FtpServerInfo* s = item.server;
    bool ok;
    std::string what;
    if (ParseFtpUrl(item.url, &u)) {
        // The null test must stay first in the chain, since the account is read from the server
        // entry.
        ok = s &&
             client.SetServer(u.host.c_str(), s->pszUser.c_str(), s->pszPassword.c_str(), u.port, "", "") &&
             client.DeleteFile(u.path.c_str()) == 1;
        what = "strRemotePath : " + u.path;
    } else if (s) {
        const std::string addr = CVentrelInfoBase::GetFtpServerAddress(&item);
        ok = client.SetServer(addr.c_str(), s->pszUser.c_str(), s->pszPassword.c_str(),
                              static_cast<int>(s->nPort), "", "") &&
             client.DeleteFile(item.url.c_str()) == 1;
        what = "pFtpItem->strUrl : " + item.url;
    } else {
        KRLOG("DeleteFtpFile", 6, "删除FTP文件 DeleteFtpFile 时ParseUrl失败: url = %s\n", item.url.c_str());
        return false;
    }
    if (!ok) {
        if (item.flags & FtpItem::FLAG_REPORT) ShowFtpErrorImpl(client, item, "FTP删除", true);
        KRLOG("DeleteFtpFile", 6, "%s Delete Failed\n", what.c_str());
    }
    return ok;
}

// Runs one of the two slots with a client of its own. The thread leaves when told to stop or after
// enough waits in a row without a job; AddFtpItem starts a new one when needed.
void FtpThreadProc(std::shared_ptr<CVentrelInfoBase::FtpQueue> q, int n) {
    const KRTimingProfile t = KRGetTiming();
    auto client = std::make_shared<FtpTransferClient>();
    client->SetMinReportInterval(500);
    CVentrelInfoBase::FtpQueue::Slot& slot = q->workers[n];
    {
        std::lock_guard<std::mutex> lk(q->mu);
        // Published so that CancelFtpTransfer and StopFtpThreads can abort the transfer from
        // outside.
        slot.client = client;
    }
    // Counts consecutive waits that ended without a job and goes back to 0 after each job. With a
    // limit of 3 and waits of 1000 ms, an idle thread leaves after about three seconds.
    int empty = 0;
    for (;;) {
        std::shared_ptr<FtpItem> item;
        FtpItem snap;
        {
            std::unique_lock<std::mutex> lk(q->mu);
            // Leaving is counted under the lock that queues jobs, so a job
            // queued now starts a new thread.
            if (slot.stop || empty >= t.infoFtpEmptyTakes) {
                --q->running;
                break;
            }
            if (q->list.empty())
                q->cv.wait_for(lk, std::chrono::milliseconds(t.infoFtpTakeMs),
                               [&] { return slot.stop || !q->list.empty(); });
            if (slot.stop) {
                --q->running;
                break;
            }
            if (q->list.empty()) {
                ++empty;
                continue;
            }
            item = std::move(q->list.front());
            q->list.pop_front();
            // The job moves from the list to the slot in one locked step, so a cancel finds it in
            // one of the two places and never in between.
            slot.current = item;
            ++q->active;
            snap = *item;
        }
        client->CloseHandles();
        client->SetReportMessage(snap.message);
        client->SetMaxDownloadBytes(GetDownloadLimitBytes(DownloadUse::FtpFile));
        PostFtpReport(q.get(), snap, FTP_REPORT_TAKEN);
        // The bytes done so far are the job's progress value, which a
        // cancel asks for.
        auto receiver = std::make_shared<WindowReportReceiver>(snap.hWnd, [q, item](WPARAM step, LPARAM value) {
            if (step != FTP_REPORT_PROGRESS) return;
            const int64_t done = static_cast<int64_t>(value);
            std::lock_guard<std::mutex> lk(q->mu);
            // Clamped to fit the 32-bit field: 3000000000 is stored as 2147483647 and a negative
            // value as 0.
            item->progress = static_cast<int32_t>(done > 0x7FFFFFFF ? 0x7FFFFFFF : done < 0 ? 0 : done);
        });
        const FtpServerInfo* s = snap.server;
        bool succeeded = false;
        if (snap.kind == FtpItem::KIND_UPLOAD && s) {
            const std::string addr = CVentrelInfoBase::GetFtpServerAddress(&snap);
            // The URL names pszIp even when the connection uses the second address. The port
            // appears only when it is not 21.
            const std::string url =
                s->nPort == 21 ? "ftp://" + s->pszIp + snap.remotePath
                               : "ftp://" + s->pszIp + ":" + std::to_string(s->nPort) + snap.remotePath;
            {
                std::lock_guard<std::mutex> lk(q->mu);
                item->url = url;
            }
            // The private copy needs the URL too: the error text and the removal after a cancel
            // both read it from `snap`.
            snap.url = url;
            const bool set = client->SetServer(addr.c_str(), s->pszUser.c_str(), s->pszPassword.c_str(),
                                               static_cast<int>(s->nPort), "", "") == 1;
            const int rc = set ? client->PutFile(receiver, snap.remotePath.c_str(), snap.localPath.c_str(),
                                                 FTP_TRANSFER_AUTO)
                               : 0;
            succeeded = rc == 1;
            if (!succeeded) KRLOG("dwFtpThreadProc", 6, "Ftp file_Url:%s upload failed\n", url.c_str());
            // A transfer ended by a cancel is no error to the user, so it gets no error text.
            if (!succeeded && !client->IsCancelled() && (snap.flags & FtpItem::FLAG_REPORT))
                ShowFtpErrorImpl(*client, snap, "FTP上传文件", false);
        } else if (snap.kind == FtpItem::KIND_DOWNLOAD) {
            FtpUrl u;
            // Host and port come from the URL, the account from the server entry, so both are
            // needed. Without them the job ends as failed with only a log line.
            if (!ParseFtpUrl(snap.url, &u) || !s) {
                KRLOG("dwFtpThreadProc", 6, "-- 下载FTP文件 时ParseUrl失败: url = %s\n", snap.url.c_str());
            } else {
                const bool set = client->SetServer(u.host.c_str(), s->pszUser.c_str(), s->pszPassword.c_str(),
                                                   u.port, "", "") == 1;
                const int rc =
                    set ? client->GetFile(receiver, u.path.c_str(), snap.localPath.c_str(), FTP_TRANSFER_AUTO)
                        : 0;
                succeeded = rc == 1;
                if (!succeeded)
                    KRLOG("dwFtpThreadProc", 6, "Ftp file_Url:%s download failed\n", snap.url.c_str());
                if (!succeeded && !client->IsCancelled() && (snap.flags & FtpItem::FLAG_REPORT))
                    ShowFtpErrorImpl(*client, snap, "FTP下载文件", false);
            }
        } else if (snap.kind == FtpItem::KIND_DELETE) {
            succeeded = DeleteFtpFileImpl(*client, snap);
        }
        bool cancelled;
        {
            std::lock_guard<std::mutex> lk(q->mu);
            // Read from the shared job, since `snap` was taken before the transfer and cannot know
            // about a later cancel.
            cancelled = (item->flags & FtpItem::FLAG_CANCELLED) != 0;
        }
        if (cancelled) {
            // The cancel only marked the job; what it left behind goes here.
            // A download that did not complete left nothing: the file there
            // is the old copy, which stays.
            if (snap.kind == FtpItem::KIND_UPLOAD && !snap.url.empty()) {
                // Uses a fresh client, because the cancel has called Abort on the thread's own.
                FtpTransferClient del;
                DeleteFtpFileImpl(del, snap);
            } else if (snap.kind == FtpItem::KIND_DOWNLOAD && succeeded) {
                ::unlink(snap.localPath.c_str());
            }
            // A cancel that came too late to interrupt the transfer still counts: the job is
            // reported as not succeeded.
            succeeded = false;
        }
        {
            std::lock_guard<std::mutex> lk(q->mu);
            // The slot is emptied in the same locked section that sets the final flags, so no
            // cancel can mark the job after its outcome is fixed.
            slot.current.reset();
            // Replaces only the success bit and keeps the others: a job with flags 0x04 that
            // succeeded ends with 0x05.
            item->flags = static_cast<uint8_t>((item->flags & ~FtpItem::FLAG_SUCCEEDED) |
                                               (succeeded ? FtpItem::FLAG_SUCCEEDED : 0));
            // StopFtpThreads aborts the client without marking the job, so the flag is taken over
            // from the client here.
            if (!(item->flags & FtpItem::FLAG_CANCELLED) && client->IsCancelled())
                item->flags |= FtpItem::FLAG_CANCELLED;
            snap = *item;
            --q->active;
        }
        PostFtpReport(q.get(), snap, FTP_REPORT_FINISHED);
        empty = 0;
    }
    client.reset();
    std::lock_guard<std::mutex> lk(q->mu);
    slot.client.reset();
    slot.current.reset();
    slot.stop = true;
    slot.finished = true;
    q->doneCv.notify_all();
}

}  // namespace

void CVentrelInfoBase::AddFtpItem(std::shared_ptr<FtpItem> item, bool atFront) {
    if (!item) return;
    bool start;
    FtpItem snap;
    {
        std::lock_guard<std::mutex> lk(m_ftp->mu);
        // Copied before the item is handed over, because a worker may take the job and change it
        // as soon as the lock is released.
        snap = *item;
        if (atFront)
            m_ftp->list.push_front(std::move(item));
        else
            m_ftp->list.push_back(std::move(item));
        // One thread normally serves the queue. A second is started only for a job put at the
        // front while another is being transferred: with one thread and one active job, a front
        // job starts it, while a job at the back waits.
        start = m_ftp->running == 0 || (atFront && m_ftp->active > 0 && m_ftp->running < 2);
    }
    m_ftp->cv.notify_all();
    if (snap.flags & FtpItem::FLAG_REPORT) PostFtpReport(m_ftp.get(), snap, FTP_REPORT_QUEUED);
    if (start) StartFtpThread();
}

bool CVentrelInfoBase::StartFtpThread() {
    std::unique_lock<std::mutex> lk(m_ftp->mu);
    for (int n = 0; n < 2; ++n) {
        FtpQueue::Slot& slot = m_ftp->workers[n];
        // A thread that has already decided to leave but is not yet `finished` still occupies its
        // slot, so the other one is tried.
        if (slot.running && !slot.finished) continue;
        // A slot whose thread ended by itself is joined before reuse.
        std::thread old = std::move(slot.thread);
        if (old.joinable()) {
            // An ending thread may still need this mutex, so the join happens without it. The slot
            // has to be checked again afterwards, since it may have been taken in the meantime.
            lk.unlock();
            old.join();
            lk.lock();
            if (slot.running && !slot.finished) continue;
        }
        slot.stop = false;
        slot.finished = false;
        slot.running = true;
        // Counted up here by the starter and down by the thread itself when it decides to leave.
        ++m_ftp->running;
        try {
            slot.thread = std::thread(FtpThreadProc, m_ftp, n);
        } catch (const std::system_error&) {
            slot.stop = true;
            slot.finished = true;
            slot.running = false;
            --m_ftp->running;
            lk.unlock();
            KRLOG("StartFtpThread", 6, "CreateThread Ftp Download failed\n");
            ShowMsgBox("启动FTP上传下载线程失败!", "提示", 0);
            return false;
        }
        return true;
    }
    // Reached when both slots are in use; no box is shown, and the queued job waits for one of the
    // running threads.
    return false;
}

void CVentrelInfoBase::StopFtpThreads(bool atOnce) {
    ClearFtpQueue();
    std::unique_lock<std::mutex> lk(m_ftp->mu);
    // Both slots are told to stop before either is joined, so they wind down side by side.
    for (auto& slot : m_ftp->workers) {
        slot.stop = true;
        if (slot.client) slot.client->Abort();
    }
    m_ftp->cv.notify_all();
    bool allEnded = true;
    for (auto& slot : m_ftp->workers) {
        if (!slot.thread.joinable()) continue;
        // JoinBounded stands on the left of && on purpose: with the order reversed, one late
        // thread would make the expression skip the join of the next.
        allEnded =
            JoinBounded(*m_ftp, lk, slot.thread, slot.finished, atOnce ? 0 : KRGetTiming().infoFtpStopJoinMs,
                        "StopFtpThreads", "m_hFtpThread") &&
            allEnded;
        slot.running = false;
        slot.current.reset();
    }
    m_ftp->running = 0;
    if (!allEnded) {
        // The lock lives in the block about to be replaced, so it is released first. Nothing has
        // to be carried over, because the list was emptied at the start.
        lk.unlock();
        m_ftp = std::make_shared<FtpQueue>();
    }
}

// Dropped jobs send no finished report, unlike those removed by CancelFtpTransfer.
void CVentrelInfoBase::ClearFtpQueue() {
    std::lock_guard<std::mutex> lk(m_ftp->mu);
    m_ftp->list.clear();
}

int CVentrelInfoBase::FtpThreadCount() const {
    std::lock_guard<std::mutex> lk(m_ftp->mu);
    // Threads that have decided to leave are no longer counted, even if they have not quite ended.
    return m_ftp->running;
}

int CVentrelInfoBase::FtpActiveCount() const {
    std::lock_guard<std::mutex> lk(m_ftp->mu);
    return m_ftp->active;
}

// True means the upload may go ahead, which includes every case where no limit applies. When the
// file is measured, its size is stored in the job.
bool CVentrelInfoBase::CheckFtpItemSizeLimit(FtpItem* item) {
    if (!item || item->kind != FtpItem::KIND_UPLOAD || !item->server || item->server->nLimit == 0 ||
        item->localPath.empty())
        return true;
    return CheckSizeLimit(item->localPath, item->server->nLimit, item->mediaKind, nullptr, &item->fileSize);
}

bool CVentrelInfoBase::CheckSizeLimit(const std::string& path, uint32_t limit, uint8_t mediaKind,
                                      std::string* message, int64_t* size) {
    struct stat st {};
    // A file that cannot be examined is not rejected here, since this check is about size alone.
    if (stat(path.c_str(), &st) != 0) return true;
    const int64_t bytes = st.st_size;
    if (size) *size = bytes;
    // A file of exactly the limit passes. With a limit of 1048576 bytes, one of 1572864 is refused
    // and shown as 1.50M against 1.00M.
    if (bytes <= static_cast<int64_t>(limit)) return true;
    const double mb = static_cast<double>(bytes) / 1048576.0;
    const double lim = static_cast<double>(limit) / 1048576.0;
    char buf[256];
    std::string text;
    // The box shows markup: a file name is text, never markup.
    const std::string shownPath = HtmlEscape(path);
    if (mediaKind == 255) {
        snprintf(buf, sizeof buf, "\n有%.2fM。超过了%.2fM的大小限制，不能上传。", mb, lim);
        text = "您要上传的文件：\n" + shownPath + buf;
    } else {
        const char* kindName = GetMediaKindName(mediaKind);
        snprintf(buf, sizeof buf, "\n有%.2fM。超过了上传【", mb);
        text = "您要上传的文件：\n" + shownPath + buf + (kindName ? kindName : "");
        snprintf(buf, sizeof buf, "】的大小限制：%.2fM，不能上传。", lim);
        text += buf;
    }
    KRLOG("CheckSizeLimit", 6, "CheckSizeLimit Error reason = %s\n", text.c_str());
    if (message)
        *message = text;
    else
        ShowMsgBox(text, "文件超过限制", 0);
    return false;
}

// Only a job in transfer has a value here; one that is waiting, finished or unknown gives 0.
int32_t CVentrelInfoBase::GetFtpTransferProgress(int32_t key, uint8_t kind) {
    std::lock_guard<std::mutex> lk(m_ftp->mu);
    for (auto& slot : m_ftp->workers)
        if (slot.current && slot.current->key == key && slot.current->kind == kind)
            return slot.current->progress;
    return 0;
}

// True when a job was found. One in transfer is only marked and aborted, and its thread sends the
// finished report later.
bool CVentrelInfoBase::CancelFtpTransfer(int32_t key, uint8_t kind) {
    std::lock_guard<std::mutex> lk(m_ftp->mu);
    for (auto& slot : m_ftp->workers) {
        if (slot.current && slot.current->key == key && slot.current->kind == kind) {
            // The thread cleans up after its transfer has returned.
            slot.current->flags |= FtpItem::FLAG_CANCELLED;
            if (slot.client) slot.client->Abort();
            return true;
        }
    }
    auto& l = m_ftp->list;
    for (auto it = l.begin(); it != l.end(); ++it) {
        if ((*it)->key == key && (*it)->kind == kind) {
            // Moved out before the erase, which would otherwise drop what may be the last
            // reference. No thread will ever see this job, so its finished report is sent from
            // here.
            std::shared_ptr<FtpItem> item = std::move(*it);
            l.erase(it);
            item->flags |= FtpItem::FLAG_CANCELLED;
            PostFtpReport(m_ftp.get(), *item, FTP_REPORT_FINISHED);
            return true;
        }
    }
    return false;
}

void CVentrelInfoBase::SetNetworkTypeSource(std::function<int()> source) {
    // An empty function is replaced by the default, so the stored source can always be called.
    NetworkTypeSource() = source ? std::move(source) : std::function<int()>(CVentrelInfoBase::TerminalNetworkType);
}

std::string CVentrelInfoBase::GetFtpServerAddress(const FtpItem* item) {
    if (!item || !item->server) return std::string();
    const auto& source = NetworkTypeSource();
    // The network type is asked for only when a second address exists. With both addresses set,
    // type 2 gives pszIp2 and any other type pszIp.
    if (!item->server->pszIp2.empty() && source && source() == 2) return item->server->pszIp2;
    return item->server->pszIp;
}

std::string CVentrelInfoBase::FtpErrorText(const FtpTransferClient& client, const FtpItem& item,
                                           const char* action) {
    const uint32_t code = client.GetLastError();
    // Handed over before FormatNetError is called, so that the text built for this code can draw
    // on the server's last response.
    if (code == 12003) KRNetSetLastResponse(client.GetLastResponse());
    std::string text = FormatNetError(code, action);
    // The name must not be empty: find would match an empty text at the same place again and
    // again, and the loop would never end.
    if (code == 12003 && item.server && !item.server->pszUser.empty()) {
        const std::string& user = item.server->pszUser;
        // Every occurrence is covered by as many stars, and the search goes on behind it: for the
        // user "ab", "ab cab" becomes "** c**".
        for (size_t at = text.find(user); at != std::string::npos; at = text.find(user, at + user.size()))
            text.replace(at, user.size(), std::string(user.size(), '*'));
    }
    return text;
}
