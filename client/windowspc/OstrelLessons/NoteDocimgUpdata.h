#pragma once
// The page exchange object: every document exchange of the lesson with the
// document servers (the web server first, then the office-cache servers).
// Teacher side: page pictures and annotated pages are uploaded to every
// server by a job thread; the fire-and-forget web calls go through an
// address queue with a thread of its own. Student side (callers' threads):
// the room's document list, page downloads from one randomly chosen server
// with the web server as fallback, and the annotated-page cache.
//
// The lesson values the threads need (room, users, digest, cache servers)
// are copied when the object is made, on the GUI thread; the threads never
// read the lesson object.

#include <QImage>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HttpJsonReader.h"
#include "KRThreadSafety.h"
#include "KRWindow.h"
#include "NoteDocumentList.h"
#include "NoteGsid.h"

// The lesson values of the exchange.
struct DocExchangeContext {
    std::string officeCacheIps;  // "|"-separated hosts; "null" or empty: none
    uint32_t roomId = 0;
    uint32_t teacherUid = 0;  // the room's teacher: "uid" of the teacher-side calls
    uint32_t loginUid = 0;    // source of the room messages
    std::string pswDigest;    // "psw" and "pwd"; never logged
    // Read from the lesson object (GUI thread).
    static DocExchangeContext FromLesson();
};

// One annotated page of the page cache.
struct CachePageRecord {
    GSID id;
    int32_t nSeq = 0;
    std::unique_ptr<QImage> picture;  // 32-bit ARGB
};

// Upload job: a page file (kind 0) or an annotated picture (kind 1).
struct DocUploadJob {
    GSID id;
    int32_t nSeq = 0;
    int32_t nCount = 0;  // kind 0 only
    int32_t nKind = 0;
    std::string path;
    std::unique_ptr<QImage> picture;
};

// The pictures a download may load: larger ones are refused before they are
// decoded (width x height x 4 bytes).
inline constexpr int64_t kMaxPictureBytes = 256LL * 1024 * 1024;

class CNoteDocimgUpdata {
public:
    // Sends one room message of the exchange (PAGE_OUT): type, param1,
    // param2, payload. The default hands it to the terminal.
    using RoomSender = std::function<void(uint16_t type, uint32_t param1, uint32_t param2,
                                          const std::vector<uint8_t>& payload)>;

    // On the reader of g_pHttpJsonReader and the lesson object's values.
    CNoteDocimgUpdata();
    CNoteDocimgUpdata(const CHttpJsonReader& reader, DocExchangeContext context);
    ~CNoteDocimgUpdata();
    CNoteDocimgUpdata(const CNoteDocimgUpdata&) = delete;
    CNoteDocimgUpdata& operator=(const CNoteDocimgUpdata&) = delete;

    void SetNotifyWindow(HWND hwnd) { m_notifyWnd.store(hwnd); }
    void SetRoomSender(RoomSender sender);

    // The document servers in order: web server, then the cache servers.
    const std::vector<std::string>& ServerList();

    // Address queue.
    void AddUrl(const std::string& url);
    std::string PopUrl();

    // Job queue. A path or picture that is empty queues nothing.
    void AddFileJob(GSID id, int seq, const std::string& path, int count);
    void AddPageJob(GSID id, int seq, const QImage& picture);
    std::unique_ptr<DocUploadJob> PopJob();

    // Queues every "%04d.jpg" of `folder` matching `pattern` (a glob) under
    // the index its name gives. `running` (optional) stops the queueing when
    // it clears. The notify window gets WM_NOTE_OFFICE_UPLOADED (wParam
    // high, lParam low of the id) once every page job of the document was
    // processed. Returns 0.
    int UploadPages(GSID id, const std::string& folder, const std::string& pattern, int count,
                    const std::atomic<int>* running, HWND notify);

    // Queued web calls of the teacher.
    int InsertDocumentRecord(GSID id, int count, bool presentation);
    int SetShellOfficeGSID(GSID id, int width, int height, int color, int tool);
    int DeleteTempFileByGSID(uint32_t roomId, GSID id);
    int DeleteCacheFile(GSID id, int seq);
    // The room's shown document from the web server; 0 on any failure.
    // `running` (optional): clearing it aborts the read at once.
    uint64_t GetShellOfficeGSID(const std::atomic<int>* running = nullptr);

    // Posts a page file to every server (retried per server). Returns 1.
    int UploadPageFile(GSID id, const std::string& path);
    // 0 when uploaded (and announced with "SaveCacheInfo"), 1 with no
    // picture or when it cannot be saved.
    int UploadCachePicture(GSID id, int seq, const QImage* picture);

    // Downloads (callers' threads) ------------------------------------------------
    // `running` (optional) is the caller's run flag: when it clears, the
    // transfer in flight is aborted and no further one starts.
    //
    // The index address of the chosen document server.
    std::string GetSyncServer();
    // The room's documents, merged over every server.
    std::vector<DocumentListRecord> GetDocFileList(uint32_t roomId, const std::atomic<int>* running = nullptr);
    // Page `page` of the document into "%04d.jpg" of `folder`, from the chosen
    // server, else from the web server. 0 without record or folder, else 1.
    int DownLoadSpcifyFile(const DocumentListRecord* record, int page, const std::string& folder,
                           const std::atomic<int>* running = nullptr);
    // A server path into `file` (whole or not at all); 1 when downloaded.
    int DownloadTest(const std::string& path, const std::string& file, const std::atomic<int>* running = nullptr);
    int DownloadOnMainWebServer(const std::string& path, const std::string& file,
                                const std::atomic<int>* running = nullptr);
    // 1 when the file is a whole picture with a width and height.
    static int CheckImageComplete(const std::string& file);
    std::unique_ptr<QImage> GetCacheImageByUrl(const std::string& path, const std::atomic<int>* running = nullptr);
    std::unique_ptr<CachePageRecord> DownloadCacheFileSimplePage(GSID id, int seq,
                                                                 const std::atomic<int>* running = nullptr);
    std::vector<CachePageRecord> DownLoadCacheFile(GSID id, const std::atomic<int>* running);

    // Texts of the exchange, as plain functions ------------------------------------
    static std::vector<std::string> BuildServerList(const std::string& webServer,
                                                    const std::string& officeCacheIps);
    // "{%u_%s_%03u_%04d%02d%02d%02d%02d%02d%d}.jpg" of the room, id, index and
    // a UTC time with its milliseconds.
    static std::string CachePictureName(uint32_t roomId, GSID id, uint32_t seq, const struct tm& utc, int ms);
    // The page index of a "%04d.jpg" name, -1 for any other name.
    static int PageIndexOfName(const std::string& name);
    // Index of the chosen server among n: 0 for one, else 1 to n - 1.
    static size_t ChooseServerIndex(size_t n, uint32_t random);
    // "http://" + host + path through the URL parser; empty when the path is
    // refused or the result would name another host.
    static std::string ServerUrl(const std::string& host, const std::string& path);

private:
    struct DocProgress {
        int pending = 0;       // page jobs queued, not yet processed
        int count = 0;         // the document's page count
        std::set<int> done;    // pages every server took
        std::set<int> failed;  // pages some server never took
        HWND notify = 0;
    };

    void Start();
    void Stop();
    void UrlPostThread();
    void PostCacheThread();
    // Waits up to ms unless stopping; false when stopping.
    bool Pause(int ms);
    bool Stopping() const { return m_stop.load(); }
    // The address sent to every server with retries (address queue).
    void SendToServers(const std::string& url);
    // One multipart post to every server; the servers that never took it.
    std::vector<std::string> PostToServers(const char* type, GSID id, const std::string& file);
    bool PostOnce(const std::string& server, const char* type, GSID id, const std::string& file);
    void FinishPageJob(const DocUploadJob& job, bool allServers);
    void SendPageOut(GSID id, int seq);
    std::string ServerAddress(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int Fetch(const std::string& host, const std::string& path, const std::string& file, const char* who,
              const std::atomic<int>* running);
    std::string WebServer() const { return m_webServer; }

    const std::string m_webServer;
    const DocExchangeContext m_ctx;
    CHttpJsonReader m_urlReader;  // the address thread's own
    CHttpJsonReader m_jobReader;  // the job thread's own

    std::once_flag m_serversOnce;
    std::vector<std::string> m_servers;  // set once, then only read

    std::once_flag m_chooseOnce;
    std::string m_chosen;       // set once, then only read
    std::string m_chosenIndex;  // its index address
    std::mt19937 m_random;      // used once, under m_chooseOnce

    std::atomic<HWND> m_notifyWnd{0};
    KRMutex m_senderLock;
    RoomSender m_sender KR_GUARDED_BY(m_senderLock);

    KRMutex m_lock;  // the queues and the progress; the threads' waits
    std::condition_variable m_cv;
    std::deque<std::string> m_urls KR_GUARDED_BY(m_lock);
    std::deque<std::unique_ptr<DocUploadJob>> m_jobs KR_GUARDED_BY(m_lock);
    std::map<uint64_t, DocProgress> m_progress KR_GUARDED_BY(m_lock);
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_abortUploads{false};  // ends a post in flight

    std::thread m_urlThread;
    std::thread m_jobThread;
};

// The lesson's page exchange object (made and deleted by the stage window).
extern CNoteDocimgUpdata* g_DocumentUpdate;
