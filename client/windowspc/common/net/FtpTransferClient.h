#pragma once
// Moves one file at a time between the local disk and an FTP server, in
// passive mode over libcurl: download, upload (making the remote folders
// first), delete, remote size. Every operation runs on the caller's thread;
// only Abort may come from another one.
//
// A download goes to a temporary file beside the local path
// ("<path>.partXXXXXX"), is read until the data connection ends, must hold
// the size that SIZE gave (binary transfers), and only then is renamed over
// the local path: a failed or cut download leaves the old copy. A file past
// the size bound is refused before a byte is written, or stopped when it
// passes it. A failed upload deletes what reached the server.
//
// Reports to the owner of a transfer (the report message set by the user):
//   wParam 2, lParam the total size    connected, the transfer starts
//   wParam 3, lParam the bytes done    progress, at most once per minimum
//                                      interval; the final count always
//   wParam 4, lParam 0                 right after the final count
// An aborted transfer reports nothing more.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KRClock.h"
#include "KRNetCommon.h"
#include "KRReport.h"

enum FtpTransferType : int {
    FTP_TRANSFER_AUTO = 0,  // by the file's extension
    FTP_TRANSFER_ASCII = 1,
    FTP_TRANSFER_BINARY = 2,
};

class FtpTransferClient {
public:
    FtpTransferClient();
    virtual ~FtpTransferClient();
    FtpTransferClient(const FtpTransferClient&) = delete;
    FtpTransferClient& operator=(const FtpTransferClient&) = delete;

    // 0 when host, user or password is missing, the port is 0, or the host
    // is no plain host name or address. "host:port" gives the port. Texts
    // are kept whole. Clears the cancelled flag; 1.
    int SetServer(const char* host, const char* user, const char* password, int port, const char* proxy,
                  const char* proxyBypass);
    // Values below 100 are ignored.
    void SetMinReportInterval(uint32_t ms);
    // The clock the report interval is measured on (the system's by default).
    void SetClock(KRClock* clock) { m_clock = clock ? clock : &KRSystemClock(); }
    // The largest file a download takes (bytes; 0 or less: the default).
    void SetMaxDownloadBytes(int64_t bytes) { m_maxDownload = bytes > 0 ? bytes : kDefaultMaxDownload; }
    static constexpr int64_t kDefaultMaxDownload = 2048ll * 1024 * 1024;
    void SetReportMessage(uint32_t message) { m_reportMessage = message; }

    // 0 for a missing or unusable path, another type, no owner, or while a
    // transfer runs; else the transfer's outcome (1 done).
    int GetFile(std::weak_ptr<IKRReportReceiver> owner, const char* remotePath, const char* localPath,
                int type);
    int PutFile(std::weak_ptr<IKRReportReceiver> owner, const char* remotePath, const char* localPath,
                int type);
    // 1 when the server deleted it.
    int DeleteFile(const char* remotePath);
    // Size of the current remote path; 0 when it cannot be read.
    int64_t GetRemoteFileSize();
    // The same, -1 when the server gives no size, -2 when the request failed.
    int64_t QueryRemoteFileSize();
    // Size of the current local path; -1 when it cannot be opened.
    int64_t GetLocalFileSize() const;
    // Ends the running transfer through its own progress callback (any
    // thread); sets the cancelled flag. 1.
    int Abort();
    // Drops the connection and the owner, clears the busy flag.
    void CloseHandles();
    // True when the folder exists on the server afterwards.
    bool CreateRemoteDirectories(const std::string& folder);
    static bool IsAsciiFile(const char* name);

    // Error code of the last failure (KRNetError or a system error); 0 none.
    uint32_t GetLastError() const { return m_lastError; }
    // The server's last reply at the last failure.
    const std::string& GetLastResponse() const { return m_lastResponse; }
    bool IsCancelled() const { return m_cancelled.load(); }
    const std::string& Host() const { return m_host; }
    const std::string& User() const { return m_user; }
    int Port() const { return m_port; }

private:
    struct Quote;
    // A handle ready for `path` ("" the login folder) with the server's
    // options; the connection of an earlier operation is reused.
    CURL* Session(const std::string& path);
    // Runs the handle; on failure records the error and the last reply.
    bool Perform(CURL* h);
    // One command on the control connection ("MKD x"); false when refused.
    bool Command(const std::vector<std::string>& commands);
    bool MakeFolders(const std::string& folder);
    bool FolderExists(const std::string& folder);
    bool StartTransfer(const std::weak_ptr<IKRReportReceiver>& owner, const char* remotePath,
                       const char* localPath, int type);
    void Report(uintptr_t wParam, intptr_t lParam);
    void OnProgress(int64_t now);
    void FinishReports();
    std::string Url(const std::string& path) const;
    static size_t OnHeader(char* data, size_t size, size_t n, void* self);
    static size_t OnData(char* data, size_t size, size_t n, void* self);
    // After a failed upload: the partial file off the server.
    void DeletePartialUpload();

    CURL* m_curl = nullptr;
    CKRNetWatch m_watch;
    std::string m_host, m_user, m_password, m_proxy, m_proxyBypass;
    int m_port = 21;
    std::string m_remotePath, m_localPath;
    int m_transferType = FTP_TRANSFER_BINARY;
    CKRReportOwner m_owner;
    int64_t m_bytesDone = 0;
    int64_t m_total = 0;
    uint32_t m_reportMessage = 0;
    uint32_t m_minReportMs = 100;
    int64_t m_maxDownload = kDefaultMaxDownload;
    // The running download's file.
    FILE* m_part = nullptr;
    int64_t m_received = 0;
    bool m_tooLarge = false;
    int m_writeErrno = 0;
    uint8_t m_download = 1;
    uint32_t m_lastReportTick = 0;
    KRClock* m_clock = &KRSystemClock();
    bool m_endReported = false;
    bool m_dataOpened = false;  // the server opened the data connection of the transfer
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_busy{false};
    uint32_t m_lastError = 0;
    std::string m_lastResponse;
    // Replies of the running operation, line by line.
    std::string m_replyLines;  // lines of a reply not yet complete
    std::string m_lastReply;   // the last complete reply
    std::string m_sizeReply;   // the last "213" reply
};
