/*
 * Moves single files to and from an FTP server through a libcurl handle and reports the progress
 * to an owner. After SetServer, GetFile and PutFile claim the object in StartTransfer, send their
 * requests through Session and Perform, and leave through CloseHandles, which drops connection,
 * owner and busy flag. Between the requests of one transfer the handle is only reset, so size
 * query, commands and data can share a login. The owner gets report 2 with the size, 3 with the
 * bytes done and 4 at the end. Failures are kept in m_lastError and m_lastResponse.
 */
#include "FtpTransferClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HttpFileDownloader.h"
#include "KRCommon.h"
#include "KRLog.h"
#include "KRNetErrorText.h"
#include "KRTiming.h"

namespace {
const char kModule[] = "FtpTransferClient";

// A path goes into FTP commands as it stands: no control characters, which
// would end the command and start another.
bool PathUsable(const char* path) {
    if (!path || !*path) return false;
    // Read as unsigned bytes, because the bytes of a UTF-8 name from 0x80 up would be negative as
    // signed char and be refused as control characters.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p)
        if (*p < 0x20 || *p == 0x7F) return false;
    return true;
}

// The host goes into the URL unescaped, so a character such as "/" or "@" would change which
// server the URL names.
bool HostUsable(const std::string& host) {
    if (host.empty()) return false;
    for (unsigned char c : host)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

// Failures that the server explained in its reply.
bool ServerRefused(CURLcode rc) {
    // For these codes Perform sets KRNET_ERR_EXTENDED, meaning that the reason is in the reply
    // text; other codes go through the watch's MapResult.
    switch (rc) {
        case CURLE_LOGIN_DENIED:
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_FTP_COULDNT_RETR_FILE:
        case CURLE_REMOTE_FILE_NOT_FOUND:
        case CURLE_UPLOAD_FAILED:
        case CURLE_QUOTE_ERROR:
        case CURLE_FTP_COULDNT_SET_TYPE:
        case CURLE_REMOTE_DISK_FULL:
        case CURLE_REMOTE_FILE_EXISTS:
        case CURLE_FTP_COULDNT_USE_REST:
            return true;
        default:
            return false;
    }
}

// Owns a command list. libcurl keeps only the pointer given with CURLOPT_QUOTE, so the list has to
// live until the request has been performed.
struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
};

// Claims the whole block as used, since a smaller count would make libcurl end the request with a
// write error.
size_t Discard(char*, size_t size, size_t n, void*) {
    return size * n;
}

// fread counts items and libcurl wants bytes, hence the factor; 0 tells libcurl that the file has
// ended.
size_t ReadFile(char* data, size_t size, size_t n, void* file) {
    return std::fread(data, size, n, static_cast<FILE*>(file)) * size;
}
}  // namespace

FtpTransferClient::FtpTransferClient() = default;

FtpTransferClient::~FtpTransferClient() {
    CloseHandles();
}

int FtpTransferClient::SetServer(const char* host, const char* user, const char* password, int port,
                                 const char* proxy, const char* proxyBypass) {
    // Every check comes before the first assignment, so a refused call leaves the previous server
    // settings as they were.
    if (!host || !*host || !user || !*user || !password || !*password || port <= 0 || port > 65535) return 0;
    std::string name = host;
    int usePort = port;
    // A port in the host text wins over the argument: "files:2121" with port 21 gives host "files"
    // and port 2121. The argument must be valid all the same.
    const size_t colon = name.find(':');
    if (colon != std::string::npos) {
        const std::string digits = name.substr(colon + 1);
        // Five digits at most keep atoi within int; 99999 gets through here and is refused by the
        // range check.
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        usePort = std::atoi(digits.c_str());
        if (usePort <= 0 || usePort > 65535) return 0;
        name.resize(colon);
    }
    if (!HostUsable(name)) {
        KRLOG(kModule, 6, "SetServer: unusable host \"%s\"\n", host);
        return 0;
    }
    m_host = name;
    m_port = usePort;
    m_user = user;
    m_password = password;
    m_proxy = proxy ? proxy : "";
    m_proxyBypass = proxyBypass ? proxyBypass : "";
    // Forgets an earlier Abort. StartTransfer does the same, DeleteFile does not.
    m_cancelled = false;
    return 1;
}

void FtpTransferClient::SetMinReportInterval(uint32_t ms) {
    // Shorter intervals are ignored and the previous one stays.
    if (ms >= 100) m_minReportMs = ms;
}

bool FtpTransferClient::IsAsciiFile(const char* name) {
    static const char* const kAscii[] = {".txt", ".ini",  ".c",    ".cpp", ".h",   ".hpp",
                                         ".bat", ".html", ".java", ".htm", ".jav", ".doc"};
    if (!name) return false;
    // Only the last extension counts, in any letter case: "A.TXT" is text, "a.txt.zip" is not.
    const char* dot = std::strrchr(name, '.');
    if (!dot) return false;
    for (const char* ext : kAscii)
        if (strcasecmp(dot, ext) == 0) return true;
    return false;
}

std::string FtpTransferClient::Url(const std::string& path) const {
    std::string url = "ftp://" + m_host + ":" + std::to_string(m_port) + "/";
    size_t i = 0;
    // A leading "/" is the server's root, not the login folder.
    if (!path.empty() && path[0] == '/') {
        url += "%2F";
        i = 1;
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            // The two halves of the byte index the digit table: a space is 0x20 and gives "%20".
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

// Collects the server's replies line by line. "220-Hello", "text", "220 Ready" are gathered in
// m_replyLines and move to m_lastReply as one text when the line with a space after the code
// arrives.
size_t FtpTransferClient::OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* c = static_cast<FtpTransferClient*>(self);
    // The data is not null-terminated, so the length has to be passed.
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const bool coded = line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                       std::isdigit(static_cast<unsigned char>(line[1])) &&
                       std::isdigit(static_cast<unsigned char>(line[2]));
    if (coded && line[3] == ' ') {
        // The last line of a reply.
        if (!c->m_replyLines.empty()) c->m_replyLines += '\n';
        c->m_replyLines += line;
        c->m_lastReply = std::move(c->m_replyLines);
        // A moved-from string has no guaranteed content, and anything left in it would count as
        // the start of the next reply.
        c->m_replyLines.clear();
        // The server took the transfer command and opened the data connection.
        if (line.compare(0, 3, "150") == 0 || line.compare(0, 3, "125") == 0) c->m_dataOpened = true;
    } else if ((coded && line[3] == '-') || !c->m_replyLines.empty()) {
        // Lines without a code are taken only while a reply is open.
        if (!c->m_replyLines.empty()) c->m_replyLines += '\n';
        c->m_replyLines += line;
    }
    // Other lines are libcurl's own summaries (sizes), not replies.
    return size * n;
}

// Prepares the handle for one request; callers add just what differs. The reset drops the previous
// request's options, such as NOBODY, UPLOAD or QUOTE, which would otherwise act on this one. The
// handle stays owned by the object. Null means that none could be created.
CURL* FtpTransferClient::Session(const std::string& path) {
    if (!m_curl) {
        KRNetGlobalInit();
        m_curl = curl_easy_init();
        if (!m_curl) {
            m_lastError = KRNET_ERR_OUT_OF_HANDLES;
            return nullptr;
        }
    } else {
        // Keeps the connection of the last operation.
        curl_easy_reset(m_curl);
    }
    CURL* h = m_curl;
    const KRTimingProfile t = KRGetTiming();
    // Keeps libcurl from using signals for its timeouts, which does not go with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
    // libcurl copies string options, so the temporary URL may go at once.
    curl_easy_setopt(h, CURLOPT_URL, Url(path).c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, m_user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, m_password.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.ftpConnectMs));
    // This option takes whole seconds, so the time is rounded up: 1500 ms gives 2, and 500 ms
    // gives 1 instead of 0.
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>((t.ftpReplyMs + 999) / 1000));
    // Sends the full path with each command and never changes folder, so relative paths keep
    // meaning the login folder on a reused connection.
    curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    // PutFile creates the folders itself.
    curl_easy_setopt(h, CURLOPT_FTP_CREATE_MISSING_DIRS, 0L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &FtpTransferClient::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    // A size request writes its summary as body; transfers set their own.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    // Direct unless a proxy was given; the environment's proxy is not used.
    curl_easy_setopt(h, CURLOPT_PROXY, m_proxy.c_str());
    // Without the tunnel libcurl would send HTTP requests to an HTTP proxy, and FTP commands such
    // as MKD and DELE could not be given.
    if (!m_proxy.empty()) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (!m_proxyBypass.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, m_proxyBypass.c_str());
    // Commands report no progress; a transfer sets its own callback after this call, so the order
    // matters.
    m_watch.onProgress = nullptr;
    m_watch.Attach(h, &m_cancelled);
    m_watch.Reset();
    return h;
}

bool FtpTransferClient::Perform(CURL* h) {
    // Drops a reply that an interrupted request left half read.
    m_replyLines.clear();
    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) return true;
    // A refusal counts as the server's only if the watch did not end the request itself; otherwise
    // MapResult names the cause.
    m_lastError = ServerRefused(rc) && !m_watch.Aborted() ? KRNET_ERR_EXTENDED : m_watch.MapResult(rc);
    m_lastResponse = m_lastReply;
    KRNetSetLastError(m_lastError);
    KRNetSetLastResponse(m_lastResponse);
    KRLOG(kModule, 6, "%s:%d: curl %d (%s), error %u, reply \"%s\"\n", m_host.c_str(), m_port,
          static_cast<int>(rc), curl_easy_strerror(rc), m_lastError, m_lastResponse.c_str());
    return false;
}

// Logs in if needed and sends the commands in order; the first refusal fails the request. An empty
// list only logs in, which is how PutFile tests the login.
bool FtpTransferClient::Command(const std::vector<std::string>& commands) {
    CURL* h = Session("");
    if (!h) return false;
    SList quote;
    for (const std::string& c : commands) {
        // On failure the append returns null and leaves the old list intact, so it must not
        // overwrite quote.list.
        curl_slist* next = curl_slist_append(quote.list, c.c_str());
        if (!next) return false;
        quote.list = next;
    }
    // The URL names a folder, and without this libcurl would fetch its listing.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (quote.list) curl_easy_setopt(h, CURLOPT_QUOTE, quote.list);
    return Perform(h);
}

// Failure and unknown size both become 0 here; GetFile needs them apart and uses
// QueryRemoteFileSize.
int64_t FtpTransferClient::GetRemoteFileSize() {
    const int64_t size = QueryRemoteFileSize();
    return size > 0 ? size : 0;
}

// Gives the size, -1 if the server answered without one, or -2 if the request failed or the path
// is unusable.
int64_t FtpTransferClient::QueryRemoteFileSize() {
    if (!PathUsable(m_remotePath.c_str())) return -2;
    // libcurl's own size request: binary type (servers refuse SIZE in ASCII
    // mode, and the type it sent stays known to it), then SIZE.
    CURL* h = Session(m_remotePath);
    if (!h) return -2;
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!Perform(h)) return -2;
    curl_off_t size = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK || size < 0) return -1;
    return static_cast<int64_t>(size);
}

int64_t FtpTransferClient::GetLocalFileSize() const {
    // When this fails, errno is left for PutFile to report.
    const int fd = open(m_localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    const int rc = fstat(fd, &st);
    close(fd);
    return rc == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int FtpTransferClient::Abort() {
    // Only sets the flag that the watch was given; the running transfer notices it and cleans up
    // on its own thread. It does not hold for a later transfer, as StartTransfer clears it.
    m_cancelled = true;
    return 1;
}

void FtpTransferClient::CloseHandles() {
    if (m_curl) {
        curl_easy_cleanup(m_curl);
        m_curl = nullptr;
    }
    m_watch.onProgress = nullptr;
    m_owner = CKRReportOwner();
    // Comes last, because from here on another StartTransfer may claim the object.
    m_busy = false;
}

void FtpTransferClient::Report(uintptr_t wParam, intptr_t lParam) {
    // The result is not used: a transfer goes on when its owner has gone.
    m_owner.Post(std::make_unique<CKRReport>(m_reportMessage, wParam, lParam));
}

void FtpTransferClient::OnProgress(int64_t now) {
    if (m_endReported) return;
    // An ASCII transfer can count more bytes than the file size, so 1050 of 1000 is taken as 1000.
    // With an unknown size m_total is 0 and nothing is reported before FinishReports.
    const int64_t bytes = now > m_total ? m_total : now;
    if (bytes <= m_bytesDone) return;
    // A download's end is told once the file is checked.
    if (m_download && bytes == m_total) return;
    m_bytesDone = bytes;
    const uint32_t tick = m_clock->NowMs();
    // Reports in between are held to the minimum interval, but the last one always passes.
    if (bytes != m_total && tick - m_lastReportTick < m_minReportMs) return;
    m_lastReportTick = tick;
    Report(3, static_cast<intptr_t>(bytes));
    if (bytes == m_total) {
        Report(4, 0);
        m_endReported = true;
    }
}

void FtpTransferClient::FinishReports() {
    // Sends the closing reports unless OnProgress did. Downloads end here, and so does an empty
    // upload, whose count never rises above 0.
    if (m_endReported) return;
    m_bytesDone = m_total;
    Report(3, static_cast<intptr_t>(m_total));
    Report(4, 0);
    m_endReported = true;
}

bool FtpTransferClient::StartTransfer(const std::weak_ptr<IKRReportReceiver>& owner, const char* remotePath,
                                      const char* localPath, int type) {
    // All checks come before the claim, so a refused call does not touch the fields of a running
    // transfer.
    if (!PathUsable(remotePath) || !PathUsable(localPath) || type < FTP_TRANSFER_AUTO ||
        type > FTP_TRANSFER_BINARY || owner.expired())
        return false;
    bool idle = false;
    // Lets one transfer at a time own the object. After success each way out of the caller has to
    // go through CloseHandles, or the object stays busy.
    if (!m_busy.compare_exchange_strong(idle, true)) return false;
    m_cancelled = false;
    m_remotePath = remotePath;
    m_localPath = localPath;
    // The remote name decides, for uploads too.
    if (type == FTP_TRANSFER_AUTO) type = IsAsciiFile(remotePath) ? FTP_TRANSFER_ASCII : FTP_TRANSFER_BINARY;
    m_transferType = type;
    m_owner = CKRReportOwner(owner);
    m_bytesDone = 0;
    m_total = 0;
    m_endReported = false;
    m_lastError = 0;
    m_lastResponse.clear();
    return true;
}

size_t FtpTransferClient::OnData(char* data, size_t size, size_t n, void* self) {
    auto* c = static_cast<FtpTransferClient*>(self);
    const size_t len = size * n;
    // The limit is checked on the data as well, since SIZE may be missing or wrong. Returning 0
    // makes libcurl stop, and the flag tells GetFile why.
    if (c->m_received + static_cast<int64_t>(len) > c->m_maxDownload) {
        c->m_tooLarge = true;
        return 0;
    }
    if (std::fwrite(data, 1, len, c->m_part) != len) {
        // Must not be 0, because GetFile recognises a failed write by this value.
        c->m_writeErrno = errno ? errno : ENOSPC;
        return 0;
    }
    c->m_received += static_cast<int64_t>(len);
    return len;
}

int FtpTransferClient::GetFile(std::weak_ptr<IKRReportReceiver> owner, const char* remotePath,
                               const char* localPath, int type) {
    if (!StartTransfer(owner, remotePath, localPath, type)) return 0;
    // Makes OnProgress hold back the end report until the file has been checked.
    m_download = 1;
    // -1: the server gives no size; the file is then taken as the data
    // connection brings it. A missing or empty file is not fetched.
    const int64_t size = QueryRemoteFileSize();
    if (size == -2 || size == 0) {
        CloseHandles();
        return 0;
    }
    if (size > m_maxDownload) {
        m_lastError = KRNET_ERR_INVALID_SERVER_RESPONSE;
        m_lastResponse = "SIZE " + std::to_string(size) + ": larger than the " +
                         std::to_string(m_maxDownload) + " bytes allowed";
        KRNetSetLastError(m_lastError);
        KRNetSetLastResponse(m_lastResponse);
        CloseHandles();
        return 0;
    }
    m_total = size > 0 ? size : 0;
    Report(2, static_cast<intptr_t>(m_total));
    m_lastReportTick = m_clock->NowMs();

    // The same naming as the HTTP downloader's, cleared the same way.
    HttpDlRemoveStaleParts(m_localPath, HttpDlProgramStart());
    // The part lies beside the target, so the final rename stays within one file system.
    std::string part = m_localPath + ".partXXXXXX";
    const int fd = ::mkostemp(part.data(), O_CLOEXEC);
    // mkostemp creates the file for its owner alone; this lets others read it.
    if (fd >= 0) ::fchmod(fd, 0644);
    // After success the stream owns the descriptor and fclose closes it.
    m_part = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!m_part) {
        m_lastError = static_cast<uint32_t>(errno);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(part.c_str());
        }
        CloseHandles();
        return 0;
    }
    m_received = 0;
    m_tooLarge = false;
    m_writeErrno = 0;
    bool ok = false;
    if (CURL* h = Session(m_remotePath)) {
        curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, m_transferType == FTP_TRANSFER_ASCII ? 1L : 0L);
        // Read until the data connection ends, whatever size was announced.
        curl_easy_setopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &FtpTransferClient::OnData);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        m_watch.onProgress = [this](curl_off_t, curl_off_t dlNow, curl_off_t, curl_off_t) {
            OnProgress(dlNow);
        };
        ok = Perform(h);
    }
    // Buffered data is written out here, so a full disk may show only now. An error that Perform
    // already found is not replaced.
    if (std::fclose(m_part) != 0 && ok) {
        m_lastError = static_cast<uint32_t>(errno);
        ok = false;
    }
    m_part = nullptr;
    // Perform saw just a write error in both cases; the real cause replaces it.
    if (m_tooLarge) {
        ok = false;
        m_lastError = KRNET_ERR_INVALID_SERVER_RESPONSE;
        m_lastResponse = "larger than the " + std::to_string(m_maxDownload) + " bytes allowed";
    } else if (m_writeErrno) {
        ok = false;
        m_lastError = static_cast<uint32_t>(m_writeErrno);
    }
    // An Abort that came after the last byte still keeps the file from being put in place.
    ok = ok && !m_cancelled;
    // An ASCII transfer may change line ends; a binary one must hold
    // exactly what SIZE gave.
    if (ok && size > 0 && m_transferType != FTP_TRANSFER_ASCII && m_received != size) {
        ok = false;
        m_lastError = m_received < size ? KRNET_ERR_CONNECTION_ABORTED : KRNET_ERR_INVALID_SERVER_RESPONSE;
        m_lastResponse = std::to_string(m_received) + " bytes received, SIZE gave " + std::to_string(size);
        KRLOG(kModule, 6, "%s: %s\n", m_remotePath.c_str(), m_lastResponse.c_str());
    }
    // Replaces an old copy in one step, so a reader finds either the old file or the complete new
    // one.
    if (ok && ::rename(part.c_str(), m_localPath.c_str()) != 0) {
        m_lastError = static_cast<uint32_t>(errno);
        ok = false;
    }
    if (ok) {
        // Gives the closing report the true count where no size was known.
        if (size < 0) m_total = m_received;
        FinishReports();
    } else {
        ::unlink(part.c_str());  // the old copy stays
        // The size and rename checks set only the members, so the result is passed on here for all
        // cases.
        if (m_lastError) {
            KRNetSetLastError(m_lastError);
            KRNetSetLastResponse(m_lastResponse);
        }
    }
    CloseHandles();
    return ok ? 1 : 0;
}

void FtpTransferClient::DeletePartialUpload() {
    // A failing DELE overwrites both values, but the caller has to learn why the upload failed.
    const uint32_t error = m_lastError;
    const std::string response = m_lastResponse;
    const bool deleted = Command({"DELE " + m_remotePath});
    const std::string refusal = m_lastReply;
    m_lastError = error;
    m_lastResponse = response;
    if (!deleted) {
        m_lastResponse += "\n服务器上不完整的文件未能删除: " + (refusal.empty() ? std::string("?") : refusal);
        KRLOG(kModule, 6, "%s: the partial upload stays on the server (%s)\n", m_remotePath.c_str(),
              refusal.c_str());
    }
    // Puts the upload's error back where Perform may have stored the one of DELE.
    KRNetSetLastError(m_lastError);
    KRNetSetLastResponse(m_lastResponse);
}

int FtpTransferClient::PutFile(std::weak_ptr<IKRReportReceiver> owner, const char* remotePath,
                               const char* localPath, int type) {
    if (!StartTransfer(owner, remotePath, localPath, type)) return 0;
    m_download = 0;
    // If the size is -1, fopen is skipped and errno still tells why the file could not be opened.
    m_total = GetLocalFileSize();
    FILE* f = m_total >= 0 ? std::fopen(m_localPath.c_str(), "rbe") : nullptr;
    if (!f) {
        m_lastError = static_cast<uint32_t>(errno);
        CloseHandles();
        return 0;
    }
    // Log in first: a refused login reports nothing.
    if (!Command({})) {
        std::fclose(f);
        CloseHandles();
        return 0;
    }
    Report(2, static_cast<intptr_t>(m_total));
    m_lastReportTick = m_clock->NowMs();

    // "/up/a/f.txt" needs "/up/a"; "f.txt" and "/f.txt" need no folder. The result is not checked,
    // since an upload into a missing folder fails by itself.
    const size_t slash = m_remotePath.rfind('/');
    if (slash != std::string::npos && slash > 0) CreateRemoteDirectories(m_remotePath.substr(0, slash));

    bool ok = false;
    // OnHeader sets this on reply 150 or 125. Before that the server has not begun to store, and
    // an older file under the name must not be deleted.
    m_dataOpened = false;
    // An Abort during the folder commands is caught before the upload starts.
    if (!m_cancelled) {
        if (CURL* h = Session(m_remotePath)) {
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, m_transferType == FTP_TRANSFER_ASCII ? 1L : 0L);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadFile);
            curl_easy_setopt(h, CURLOPT_READDATA, f);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m_total));
            m_watch.onProgress = [this](curl_off_t, curl_off_t, curl_off_t, curl_off_t ulNow) {
                OnProgress(ulNow);
            };
            ok = Perform(h);
        }
    } else {
        m_lastError = KRNET_ERR_OPERATION_CANCELLED;
    }
    std::fclose(f);
    // A cut upload leaves a part under the final name; a cancelled one is
    // its canceller's to clear (this connection's watch ends every command).
    if (!ok && m_dataOpened && !m_cancelled) DeletePartialUpload();
    // A cancelled upload counts as failed even if the server took it all.
    ok = ok && !m_cancelled;
    if (ok) FinishReports();
    CloseHandles();
    return ok ? 1 : 0;
}

// Not for use during a transfer on this object: it takes the same handle and its CloseHandles
// would end the other's claim.
int FtpTransferClient::DeleteFile(const char* remotePath) {
    if (!PathUsable(remotePath)) return 0;
    m_lastError = 0;
    const bool ok = Command({std::string("DELE ") + remotePath});
    CloseHandles();
    return ok ? 1 : 0;
}

// Tries the deepest folder first and climbs only on refusal. For "/a/b/c" with nothing there, MKD
// fails for "/a/b/c" and "/a/b", then "/a", "/a/b" and "/a/b/c" are made in turn. False can also
// mean that the folder exists, which CreateRemoteDirectories sorts out.
bool FtpTransferClient::MakeFolders(const std::string& folder) {
    std::string path = folder;
    // Ends the climb where no parent is left: "/docs" has the parent "", which gives false.
    if (path.size() <= 1) return false;
    if (path.back() == '/') path.pop_back();
    if (path.size() > 3) {
        if (Command({"MKD " + path})) return true;
        const size_t slash = path.rfind('/');
        if (!MakeFolders(slash == std::string::npos ? std::string() : path.substr(0, slash))) return false;
        return Command({"MKD " + path});
    }
    // The top of the recursion: a refusal mostly means it exists.
    Command({"MKD " + path});
    return true;
}

bool FtpTransferClient::FolderExists(const std::string& folder) {
    // On a connection of its own: changing into the folder must not move
    // the current folder of the connection that later commands reuse.
    CURL* h = curl_easy_init();
    if (!h) return false;
    // Session works on m_curl, so the new handle takes its place for the setup and the kept one
    // returns before the request runs.
    CURL* kept = m_curl;
    m_curl = h;
    // The closing slash makes libcurl treat the last part as a folder to enter. The folder must
    // not be empty, which the caller ensures.
    Session(folder.back() == '/' ? folder : folder + "/");
    m_curl = kept;
    // Replaces Session's NOCWD, under which no folder would be entered and a missing one would go
    // unnoticed.
    curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    // Runs without Perform, so that a missing folder is just an answer and leaves m_lastError
    // alone.
    const bool ok = curl_easy_perform(h) == CURLE_OK;
    curl_easy_cleanup(h);
    return ok;
}

bool FtpTransferClient::CreateRemoteDirectories(const std::string& folder) {
    if (!PathUsable(folder.c_str())) return false;
    // Servers refuse MKD for a folder that exists, so a failure is settled by trying to enter it.
    if (MakeFolders(folder)) return true;
    return folder.size() > 1 && FolderExists(folder);
}
