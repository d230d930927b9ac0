#pragma once
// Downloads one file over HTTP or HTTPS into a local file on a thread of its
// own, with an optional resume offset, rate limit and credentials, and
// reports its progress to an owner.
//
// A fresh download is written to a temporary file beside the target
// ("<target>.partXXXXXX") and renamed over it only when the transfer is whole
// (status 200 or 206 and every byte the length announced); on failure or
// abort the target keeps its old content. Temporary files of this naming
// left by an earlier run of the program are removed when a download starts.
//
// A resume needs the validator (ETag or Last-Modified) the kept bytes came
// with: it continues the target in place and asks with If-Range, so a file
// that changed on the server comes whole (200) and is written again from
// zero, as is an answer whose range does not start at the offset. Without a
// validator the file is fetched whole into a temporary file. A failed resume
// keeps the bytes that arrived.
//
// Every download has a size bound: a file announced larger is refused before
// a byte is written, and a body that passes it stops the transfer and removes
// what this transfer wrote.
//
// Reports (posted to the owner, texts owned by the report):
//   WM_HTTPDL_FINISHED     wParam 1 failed, 0 ended (completed or aborted)
//   WM_HTTPDL_SOURCE_TEXT  wParam "%s from %s" (file name, server)
//   WM_HTTPDL_PROGRESS     wParam two texts: "%s％ of %s Completed" and the
//                          percent in decimal; lParam the percent
//   WM_HTTPDL_STATUS_TEXT  wParam "剩余%s, %s" (time left, sizes)
//   WM_HTTPDL_VALUE        wParam a status text
//   WM_HTTPDL_SPEED_TEXT   wParam the speed text

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "KREvent.h"
#include "KRNetCommon.h"
#include "KRReport.h"

// The size bound of a caller that names none.
inline constexpr int64_t kHttpDlDefaultMaxBytes = 64ll * 1024 * 1024;

struct HttpDownloadInit {
    std::weak_ptr<IKRReportReceiver> owner;  // none: no reports
    std::string url;                         // "http://" is put in front when it has no scheme
    std::string localPath;
    std::string proxy;  // access type 2
    std::string proxyUser;
    std::string proxyPassword;
    std::string user;  // credentials for the server
    std::string password;
    std::string agent;   // empty: the program's name
    int accessType = 0;  // 0 the environment's proxy rules, 1 direct, 2 through `proxy`
    int askBeforeReplace = 0;
    int promptProxyCredentials = 0;
    int promptServerCredentials = 0;
    double rateLimit = 0;      // bytes per millisecond; 0 or less: none
    int64_t resumeOffset = 0;  // bytes already in the local file
    std::string validator;     // what those bytes came with (GetValidator of that transfer)
    int64_t maxBytes = kHttpDlDefaultMaxBytes;  // the largest file taken; 0 or less: the default
};

class HttpFileDownloader {
public:
    HttpFileDownloader();
    virtual ~HttpFileDownloader();
    HttpFileDownloader(const HttpFileDownloader&) = delete;
    HttpFileDownloader& operator=(const HttpFileDownloader&) = delete;

    int Init(const HttpDownloadInit& init);
    // Signalled when a transfer ends, whatever the outcome (not owned).
    void SetFinishEvent(CKREvent* event) { m_finishEvent = event; }
    // Prepares the local file and starts the transfer thread; 1 when it runs.
    int Download();
    // Waits for the finish event (or, without one, for the end); 1 when ended.
    int WaitFinish(unsigned ms);
    // Asks the running transfer to stop; returns 1 when it had already ended.
    int Abort();
    bool IsAborted() const { return m_abort.load(); }
    // Waits for the transfer thread; any thread, repeatedly.
    void Close();

    // 1 when the last transfer read all its data and was not aborted.
    uint8_t IsCompleted() const { return m_bCompleted.load(); }
    bool IsFinished() const { return m_finished.load(); }
    std::string GetErrorText() const;
    // The strong ETag of the last answer, else its Last-Modified; empty when
    // it gave neither. Pass it as the validator of a later resume.
    std::string GetValidator() const;
    const std::string& GetFileName() const { return m_fileName; }
    const std::string& GetServer() const { return m_server; }

    // Period of the speed and time-left reports (1000 ms by default).
    void SetReportInterval(unsigned ms) { m_reportIntervalMs = ms; }

protected:
    // False ends the transfer silently before the request is made.
    virtual bool BeforeRequest() { return true; }
    virtual void FailWithCode(const char* format, uint32_t code);
    virtual void FailWithText(const std::string& text);
    virtual void DoDownload();
    virtual void OnPercent(int percent);
    virtual void OnTimeLeft(int64_t seconds, int64_t bytes, int64_t size);
    virtual void SetStatusFormat(const char* format, const std::string& text);
    virtual void SetStatus(const std::string& text);
    virtual void OnStatus(const std::string& text);
    virtual void OnSpeed(double bytesPerMs);
    virtual void UpdateProgress(uint32_t startTick, uint32_t& lastTick, int64_t bytes, int64_t& lastBytes,
                                int& lastPercent, bool sizeKnown, int64_t size);

private:
    static size_t OnHeader(char* data, size_t size, size_t n, void* self);
    static size_t OnBody(char* data, size_t size, size_t n, void* self);
    static int OnResolverStart(void* state, void* reserved, void* self);
    static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, struct curl_sockaddr* address);
    static int OnConnected(void* self, char* primaryIp, char* localIp, int primaryPort, int localPort);

    bool StartBody();
    bool WriteBody(const char* data, size_t len);
    void Finish(int wParam);
    void Post(std::unique_ptr<CKRReport> report);
    void DropLocalFile(bool failed);
    void SetError(const std::string& text);
    // Takes the body from byte 0: the file is emptied first.
    bool RestartFromZero();
    int64_t MaxBytes() const;

    HttpDownloadInit m_init;
    CKRReportOwner m_owner;
    CKREvent* m_finishEvent = nullptr;
    std::atomic<uint8_t> m_bCompleted{0};
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_started{false};  // a transfer thread was started
    mutable std::mutex m_lock;           // error text; end of the transfer
    std::condition_variable m_cv;        // abort during a rate-limit pause; end
    std::string m_errorText;
    std::string m_validator;  // guarded by m_lock

    // URL parts, set by Download.
    std::string m_url;
    std::string m_scheme;
    std::string m_server;
    std::string m_object;
    std::string m_fileName;
    int m_port = 0;

    // Local file of the running transfer.
    int m_fd = -1;
    std::string m_writePath;  // the temporary file, or the target itself
    bool m_inPlace = false;
    int64_t m_offset = 0;  // resume offset in force

    // Transfer state, touched by the transfer thread only.
    CURL* m_curl = nullptr;
    CKRNetWatch m_watch;
    long m_status = 0;
    std::string m_host;
    // Headers of the current answer (reset by each status line).
    std::string m_etag;
    std::string m_lastModified;
    int64_t m_rangeStart = -1;  // Content-Range "bytes START-END/TOTAL"
    int64_t m_rangeTotal = -1;
    bool m_bodyStarted = false;
    bool m_restart = false;   // the answer's range is of no use: ask again for the whole file
    bool m_tooLarge = false;  // the file passes the size bound
    bool m_writeFailed = false;
    int m_writeErrno = 0;
    bool m_sizeKnown = false;
    int64_t m_size = 0;
    int64_t m_bytes = 0;
    int64_t m_lastBytes = 0;
    uint32_t m_startTick = 0;
    uint32_t m_lastTick = 0;
    int m_lastPercent = -1;
    unsigned m_reportIntervalMs = 1000;

    std::mutex m_threadLock;  // joining
    std::thread m_thread;
};

// Texts and arithmetic of the reports, as plain functions.
// Removes "<target>.partXXXXXX" files beside `target` last written before
// `before`; the number removed.
int HttpDlRemoveStaleParts(const std::string& target, time_t before);
// About when the program started: temporary files older than this are left
// from an earlier run, newer ones may belong to a transfer of this one.
time_t HttpDlProgramStart();
// "bytes START-END/TOTAL" (TOTAL may be "*": -1); false when it is not one.
bool HttpDlParseContentRange(const std::string& value, int64_t* start, int64_t* total);
// (bytes + offset) x 100 / (size + offset), whole.
int HttpDlPercent(int64_t bytes, int64_t offset, int64_t size);
std::string HttpDlPercentText(int percent, const std::string& fileName);
// bytes per millisecond: "下载速度:%s KB/秒" ("%0.0f" from 10, "%0.2f" below),
// below 1 the value x 1024 in "下载速度:%s 字节/秒".
std::string HttpDlSpeedText(double bytesPerMs);
// "%s字节" below 1024, "%sKB" ("%0.1f") below 1048576, else "%sMB" ("%0.2f").
std::string HttpDlSizeText(int64_t bytes);
// "%s分%s秒", "%s分" (whole minutes) or "%s秒" (under a minute).
std::string HttpDlTimeText(int64_t seconds);
// "剩余%s, %s / %s".
std::string HttpDlStatusText(int64_t secondsLeft, int64_t done, int64_t total);
// (elapsed ms / bytes) x (size - bytes) / 1000.
int64_t HttpDlSecondsLeft(uint32_t elapsedMs, int64_t bytes, int64_t size);
// The pause that brings the average (bytes before this chunk / elapsed ms)
// down to `limit` bytes per millisecond; 0 when within it or unlimited.
uint32_t HttpDlRatePauseMs(int64_t bytesBefore, uint32_t elapsedMs, double limit);
