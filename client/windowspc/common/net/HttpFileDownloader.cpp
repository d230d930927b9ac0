/*
 * Downloads one HTTP or HTTPS file to disk on a worker thread and reports status, progress, speed
 * and the end to an owner by posted messages. Init stores the request, Download checks the URL and
 * opens the file, and DoDownload then runs libcurl, whose callbacks feed OnHeader, StartBody and
 * WriteBody. These share the file descriptor, the resume offset and the outcome flags that
 * DoDownload reads after each request. A new file is written under a temporary name and renamed
 * once whole; a resumed one is continued in place. Abort only asks for the end, while Close waits
 * for it.
 */
#include "HttpFileDownloader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "KRCommon.h"
#include "KRLog.h"
#include "KRWndMessages.h"

namespace {

constexpr long kMaxRedirects = 5;

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    // Longer results are cut to 1023 characters. vsnprintf returns the length it wanted to write,
    // not the length it wrote, hence the minimum taken below.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return n < 0 ? std::string()
                 : std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
}

// "%s" of a format filled with a text.
std::string FormatText(const char* fmt, const std::string& text) {
    // The text is joined on rather than printed, so it may have any length and may itself hold
    // percent signs. Only the first "%s" is replaced, and a format without one comes back
    // unchanged.
    std::string out;
    const char* at = std::strstr(fmt, "%s");
    if (!at) return fmt;
    out.assign(fmt, at);
    out += text;
    out += at + 2;
    return out;
}

// The statuses whose body goes into the file: 200 is the full content, 206 the part that was asked
// for. Bodies of other answers are dropped in OnBody.
bool IsWholeStatus(long status) {
    return status == 200 || status == 206;
}

// Set during static initialisation, so a temporary file made by this process later is not older
// than it. Download passes it as the age limit when it clears leftovers.
const time_t g_loadTime = time(nullptr);

constexpr char kPartMark[] = ".part";
constexpr size_t kPartRandom = 6;  // the XXXXXX of mkostemp

// The header's value when `line` is "name: value" (name in lower case).
bool HeaderValue(const std::string& line, const char* name, std::string* value) {
    const size_t n = std::strlen(name);
    // The colon must follow the name directly, so "etag" does not match a longer header name that
    // merely starts with it.
    if (line.size() <= n || strncasecmp(line.c_str(), name, n) != 0 || line[n] != ':') return false;
    const size_t from = line.find_first_not_of(" \t", n + 1);
    *value = from == std::string::npos ? std::string() : line.substr(from);
    while (!value->empty() && (value->back() == ' ' || value->back() == '\t')) value->pop_back();
    return true;
}

}  // namespace

time_t HttpDlProgramStart() {
    return g_loadTime;
}

// Deletes temporary files of this target that were last modified before the given time and returns
// how many went. Newer ones stay, since a running transfer may still be writing them.
int HttpDlRemoveStaleParts(const std::string& target, time_t before) {
    namespace fs = std::filesystem;
    const fs::path t(target);
    const std::string prefix = t.filename().string() + kPartMark;
    const fs::path folder = t.has_parent_path() ? t.parent_path() : fs::path(".");
    int removed = 0;
    std::error_code ec;
    // The error_code forms do not throw: a missing or unreadable folder ends the loop, and the
    // count so far is returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length must match exactly as well. For "a.zip" the prefix is "a.zip.part", 10
        // characters, so only names of 16 characters qualify and a file such as
        // "a.zip.part.txt.old" is left alone.
        if (name.size() != prefix.size() + kPartRandom || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        struct stat st;
        // lstat looks at the entry itself, so a symbolic link is not a regular file here and is
        // skipped.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime >= before) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

// Reads "bytes first-last/total". "bytes 100-199/200" gives start 100 and total 200, and a "*"
// total gives -1. On false the outputs are left untouched.
bool HttpDlParseContentRange(const std::string& value, int64_t* start, int64_t* total) {
    long long a = -1, b = -1, t = -1;
    int used = 0;
    // %n is not counted in the result of sscanf, so 2 is the full match. It is reached only after
    // the slash, so a used of 0 means the slash is missing.
    if (std::sscanf(value.c_str(), "bytes %lld-%lld/%n", &a, &b, &used) != 2 || used == 0) return false;
    if (a < 0 || b < a) return false;
    const char* rest = value.c_str() + used;
    if (std::strcmp(rest, "*") == 0) {
        t = -1;
    } else {
        char* endp = nullptr;
        t = std::strtoll(rest, &endp, 10);
        // The last position counts from zero, so the total must be greater than it: "0-99/100"
        // passes and "0-99/99" does not.
        if (endp == rest || *endp != '\0' || t <= b) return false;
    }
    *start = a;
    *total = t;
    return true;
}

// Size is what this response brings, without the offset. With offset 100, size 100 and 50 bytes
// received the result is 150 * 100 / 200 = 75.
int HttpDlPercent(int64_t bytes, int64_t offset, int64_t size) {
    if (size + offset <= 0) return 0;
    return static_cast<int>((bytes + offset) * 100 / (size + offset));
}

std::string HttpDlPercentText(int percent, const std::string& fileName) {
    // The sign after the number is the full-width percent sign, which printf copies as plain text;
    // an ASCII one would have to be doubled.
    return Format("%d％ of %s Completed", percent, fileName.c_str());
}

std::string HttpDlSpeedText(double bytesPerMs) {
    if (bytesPerMs >= 1) {
        const std::string v = Format(bytesPerMs >= 10 ? "%0.0f" : "%0.2f", bytesPerMs);
        return FormatText("下载速度:%s KB/秒", v);
    }
    return FormatText("下载速度:%s 字节/秒", Format("%0.0f", bytesPerMs * 1024));
}

// 1023 stays in bytes, 1536 becomes "1.5KB" and 1048576 becomes "1.00MB".
std::string HttpDlSizeText(int64_t bytes) {
    if (bytes < 1024) return FormatText("%s字节", Format("%lld", static_cast<long long>(bytes)));
    if (bytes < 1048576) return FormatText("%sKB", Format("%0.1f", bytes / 1024.0));
    return FormatText("%sMB", Format("%0.2f", bytes / 1048576.0));
}

// A zero part is left out: 125 seconds give 2 minutes 5 seconds, 120 give the minutes alone, and 0
// or less gives "0秒".
std::string HttpDlTimeText(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const long long min = seconds / 60;
    const long long sec = seconds % 60;
    if (min > 0 && sec > 0) return Format("%lld分%lld秒", min, sec);
    if (min > 0) return Format("%lld分", min);
    return Format("%lld秒", sec);
}

std::string HttpDlStatusText(int64_t secondsLeft, int64_t done, int64_t total) {
    const std::string sizes = HttpDlSizeText(done) + " / " + HttpDlSizeText(total);
    return "剩余" + HttpDlTimeText(secondsLeft) + ", " + sizes;
}

// Assumes the average pace so far goes on. 500 of 2000 bytes in 2000 ms is 4 ms a byte, so the
// other 1500 take 6 seconds. Zero bytes give 0, which also avoids the division.
int64_t HttpDlSecondsLeft(uint32_t elapsedMs, int64_t bytes, int64_t size) {
    if (bytes <= 0) return 0;
    return static_cast<int64_t>(static_cast<double>(elapsedMs) / bytes * (size - bytes) / 1000);
}

// How long to wait so that the average since the start falls back to the limit, in bytes per
// millisecond. 10000 bytes in 1000 ms against a limit of 5 should have taken 2000 ms, so the pause
// is 1000.
uint32_t HttpDlRatePauseMs(int64_t bytesBefore, uint32_t elapsedMs, double limit) {
    if (limit <= 0 || elapsedMs == 0 || bytesBefore <= 0) return 0;
    const double average = static_cast<double>(bytesBefore) / elapsedMs;
    if (average <= limit) return 0;
    return static_cast<uint32_t>(elapsedMs * average / limit - elapsedMs);
}

HttpFileDownloader::HttpFileDownloader() {
    KRNetGlobalInit();
}

// The order matters: the worker uses the curl handle and the file until it ends, so both are
// released only after Close has joined it.
HttpFileDownloader::~HttpFileDownloader() {
    Abort();
    Close();
    if (m_curl) curl_easy_cleanup(m_curl);
    if (m_fd >= 0) ::close(m_fd);
}

// The worker reads m_init without a lock, so this must not be called while a transfer runs.
// Download may be called again afterwards with the same settings.
int HttpFileDownloader::Init(const HttpDownloadInit& init) {
    m_init = init;
    m_owner = CKRReportOwner(init.owner);
    m_abort = false;
    m_finished = false;
    m_bCompleted = 0;
    m_scheme.clear();
    return 1;
}

std::string HttpFileDownloader::GetErrorText() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_errorText;
}

void HttpFileDownloader::SetError(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_errorText = text;
}

std::string HttpFileDownloader::GetValidator() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_validator;
}

int64_t HttpFileDownloader::MaxBytes() const {
    return m_init.maxBytes > 0 ? m_init.maxBytes : kHttpDlDefaultMaxBytes;
}

void HttpFileDownloader::Post(std::unique_ptr<CKRReport> report) {
    m_owner.Post(std::move(report));
}

// Returns 1 once the worker runs; the outcome then arrives with WM_HTTPDL_FINISHED. On 0 no worker
// was started and no finish message is posted, so the caller must handle the failure from the
// return value.
int HttpFileDownloader::Download() {
    // Waits for the worker of an earlier run without aborting it, so the fields reset below are no
    // longer in use by that thread.
    Close();
    m_started = false;
    m_abort = false;
    m_finished = false;
    m_bCompleted = 0;
    SetError("");
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_validator.clear();
    }

    // 1. The URL's parts; a URL without a scheme gets "http://".
    std::string url = m_init.url;
    CURLU* u = curl_url();
    if (!u) return 0;
    // Text without a scheme fails this first parse and is tried once more with the prefix. The
    // form that parsed is the one kept in m_url.
    bool parsed = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    if (!parsed) {
        url = "http://" + url;
        parsed = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    }
    char *scheme = nullptr, *host = nullptr, *path = nullptr, *port = nullptr;
    if (parsed) {
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        curl_url_get(u, CURLUPART_PATH, &path, 0);
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    }
    // Other schemes, such as ftp, parse well but are refused here.
    parsed = parsed && scheme && host && (!std::strcmp(scheme, "http") || !std::strcmp(scheme, "https"));
    if (parsed) {
        m_url = url;
        m_scheme = scheme;
        m_server = host;
        m_object = path ? path : "/";
        m_port = port ? std::atoi(port) : 0;
    }
    // The parts were copied into strings above, so they can go on both the good and the bad path;
    // curl_free accepts null.
    curl_free(scheme);
    curl_free(host);
    curl_free(path);
    curl_free(port);
    curl_url_cleanup(u);
    if (!parsed) {
        SetError(FormatText("Failed to parse the URL: %s\n", m_init.url));
        return 0;
    }
    const size_t cut = m_object.find_last_of("/\\");
    m_fileName = cut == std::string::npos ? m_object : m_object.substr(cut + 1);

    // 2. An existing file is replaced only when the owner agrees (if asked).
    const std::string& target = m_init.localPath;
    struct stat st;
    const bool exists = ::stat(target.c_str(), &st) == 0;
    // A resume past the end of what is there would leave a hole of zeros; one
    // without a validator could join two versions of the file.
    const bool validator = !m_init.validator.empty() &&
                           std::none_of(m_init.validator.begin(), m_init.validator.end(),
                                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    // An offset at or past the size bound starts over as well, since no byte could be added to it.
    // A file longer than the offset is accepted and cut to it once opened.
    m_offset = m_init.resumeOffset > 0 && validator && exists && st.st_size >= m_init.resumeOffset &&
                       m_init.resumeOffset < MaxBytes()
                   ? m_init.resumeOffset
                   : 0;
    // A resume replaces nothing and so asks nothing. When a question is due, an owner that is gone
    // counts as a refusal, and no error text is set.
    if (exists && m_offset == 0 && m_init.askBeforeReplace) {
        auto owner = m_owner.Lock();
        if (!owner || !owner->AskReplace(target)) return 0;
    }

    // 3. and 4. The file written: the target from the resume offset on, or a
    // new temporary file beside it.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (m_offset > 0) {
        m_inPlace = true;
        m_writePath = target;
        // Opened without O_TRUNC, as the bytes before the offset are to be kept.
        m_fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    } else {
        m_inPlace = false;
        HttpDlRemoveStaleParts(target, g_loadTime);
        m_writePath = target + kPartMark + std::string(kPartRandom, 'X');
        // mkostemp writes the chosen name over the X characters, so m_writePath afterwards holds
        // the real path for the rename or the unlink.
        m_fd = ::mkostemp(m_writePath.data(), O_CLOEXEC);
        // mkostemp creates the file for its owner alone, and the rename would carry that mode to
        // the target.
        if (m_fd >= 0) ::fchmod(m_fd, 0644);
    }
    if (m_fd < 0) {
        SetError(Format("An error occured while opening the file to be downloaded, Error:%d", errno));
        return 0;
    }
    // A temporary file just created is empty already. Truncating it anyway
    // would make ext4 flush the whole file when it is closed.
    if ((m_inPlace && ::ftruncate(m_fd, m_offset) != 0) || ::lseek(m_fd, m_offset, SEEK_SET) != m_offset) {
        // The text is built before DropLocalFile, whose system calls could change errno.
        SetError(Format("An error occurred while seeking to the end of the file to be downloaded, Error:%d",
                        errno));
        DropLocalFile(true);
        return 0;
    }

    // 5. Tell the owner and start.
    Post(CKRReport::Text(WM_HTTPDL_SOURCE_TEXT, m_fileName + " from " + m_server));
    // Close joins under the same lock, so it does not see m_thread while it is being assigned.
    std::lock_guard<std::mutex> lk(m_threadLock);
    try {
        m_thread = std::thread([this] { DoDownload(); });
    } catch (const std::system_error&) {
        // The thread could not be created, so the worker that would have removed the temporary
        // file does not exist and it is dropped here.
        DropLocalFile(true);
        return 0;
    }
    m_started = true;
    return 1;
}

// With a finish event set, that event alone is waited on. Otherwise the result is 1 when the
// transfer finished in time and 0 on timeout.
int HttpFileDownloader::WaitFinish(unsigned ms) {
    if (m_finishEvent) return m_finishEvent->waittime(ms);
    std::unique_lock<std::mutex> lk(m_lock);
    return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return m_finished.load(); }) ? 1 : 0;
}

// Returns 1 when the transfer has already finished, else 0 after setting the flag. It does not
// wait for the worker. The exchange lets only the first call report the status.
int HttpFileDownloader::Abort() {
    if (m_finished) return 1;
    if (!m_abort.exchange(true) && m_started) SetStatus("Aborting transfer");
    { std::lock_guard<std::mutex> lk(m_lock); }
    // The lock taken just before closes a gap: a worker in its rate pause has either seen the flag
    // or is already waiting, so this wake-up is not lost.
    m_cv.notify_all();
    return 0;
}

void HttpFileDownloader::Close() {
    std::lock_guard<std::mutex> lk(m_threadLock);
    // A call on the worker thread itself skips the join, as a thread cannot wait for its own end.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void HttpFileDownloader::DropLocalFile(bool) {
    // A file too large loses what this transfer wrote; any other failed or
    // aborted resume keeps what arrived for the next one. A temporary file
    // never survives.
    if (m_fd >= 0 && m_inPlace && m_tooLarge && ::ftruncate(m_fd, m_offset) != 0)
        KRLOG("HttpFileDownloader", 6, "could not cut %s back to %lld bytes\n", m_writePath.c_str(),
              static_cast<long long>(m_offset));
    // Each step checks its state and clears it, so a second call does nothing. After a failed
    // rename the descriptor is already closed, but the temporary file is still removed.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!m_writePath.empty() && !m_inPlace) ::unlink(m_writePath.c_str());
    m_writePath.clear();
}

// Ends a run: 1 for a failure, 0 for both success and abort, which m_bCompleted tells apart. The
// flag is set under the lock so that WaitFinish cannot miss the change between its test and its
// wait.
void HttpFileDownloader::Finish(int wParam) {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_finished = true;
    }
    m_cv.notify_all();
    Post(std::make_unique<CKRReport>(WM_HTTPDL_FINISHED, static_cast<uintptr_t>(wParam), 0));
    if (m_finishEvent) m_finishEvent->post();
}

void HttpFileDownloader::FailWithText(const std::string& text) {
    // The text is set and the file dropped before the finish message, so whoever receives it finds
    // both settled.
    SetError(text);
    DropLocalFile(true);
    Finish(1);
}

void HttpFileDownloader::FailWithCode(const char* format, uint32_t code) {
    FailWithText(FormatText(format, std::to_string(code)));
}

void HttpFileDownloader::OnStatus(const std::string& text) {
    Post(CKRReport::Text(WM_HTTPDL_VALUE, text));
}

void HttpFileDownloader::SetStatus(const std::string& text) {
    OnStatus(text);
}

void HttpFileDownloader::SetStatusFormat(const char* format, const std::string& text) {
    OnStatus(FormatText(format, text));
}

void HttpFileDownloader::OnPercent(int percent) {
    Post(CKRReport::TextPair(WM_HTTPDL_PROGRESS, HttpDlPercentText(percent, m_fileName),
                             std::to_string(percent), percent));
}

void HttpFileDownloader::OnSpeed(double bytesPerMs) {
    Post(CKRReport::Text(WM_HTTPDL_SPEED_TEXT, HttpDlSpeedText(bytesPerMs)));
}

void HttpFileDownloader::OnTimeLeft(int64_t seconds, int64_t bytes, int64_t size) {
    Post(CKRReport::Text(WM_HTTPDL_STATUS_TEXT, HttpDlStatusText(seconds, bytes, size)));
}

// Reports a percentage as soon as it changes, but speed and time left at most once per interval.
// Speed covers the bytes since the last report, while the time left uses the average since the
// body began.
void HttpFileDownloader::UpdateProgress(uint32_t startTick, uint32_t& lastTick, int64_t bytes,
                                        int64_t& lastBytes, int& lastPercent, bool sizeKnown, int64_t size) {
    if (sizeKnown) {
        const int percent = HttpDlPercent(bytes, m_offset, size);
        if (percent != lastPercent) {
            lastPercent = percent;
            OnPercent(percent);
        }
    }
    const uint32_t now = GetMsTick();
    // Unsigned subtraction stays right when the tick counter wraps between the two readings.
    const uint32_t since = now - lastTick;
    if (since < m_reportIntervalMs) return;
    OnSpeed(static_cast<double>(bytes - lastBytes) / std::max<uint32_t>(since, 1));
    if (sizeKnown && bytes > 0) {
        OnTimeLeft(HttpDlSecondsLeft(now - startTick, bytes, size), bytes + m_offset, size + m_offset);
    }
    lastTick = now;
    lastBytes = bytes;
}

// libcurl calls this for each header line of every response, redirects and refused logins
// included. It must return the full length, as anything else ends the transfer.
size_t HttpFileDownloader::OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* d = static_cast<HttpFileDownloader*>(self);
    const size_t len = size * n;
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::string value;
    if (line.compare(0, 5, "HTTP/") == 0) {
        const size_t sp = line.find(' ');
        // A status line opens a new response, so values from the one before are cleared and only
        // the last response counts. "HTTP/1.1 206 Partial Content" gives 206.
        d->m_status = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
        d->m_etag.clear();
        d->m_lastModified.clear();
        d->m_rangeStart = d->m_rangeTotal = -1;
    } else if (HeaderValue(line, "etag", &value)) {
        d->m_etag = value;
    } else if (HeaderValue(line, "last-modified", &value)) {
        d->m_lastModified = value;
    } else if (HeaderValue(line, "content-range", &value)) {
        if (!HttpDlParseContentRange(value, &d->m_rangeStart, &d->m_rangeTotal))
            d->m_rangeStart = d->m_rangeTotal = -1;
    } else if (d->m_status >= 300 && d->m_status < 400 && strncasecmp(line.c_str(), "location:", 9) == 0) {
        std::string to = line.substr(9);
        to.erase(0, to.find_first_not_of(" \t"));
        d->SetStatusFormat("Redirecting to %s", to);
        // The host of the next request, for the resolving report.
        const size_t s = to.find("://");
        // A relative target has no "://" and keeps the current host. Without a delimiter after the
        // host, the rest of the text is taken.
        if (s != std::string::npos) d->m_host = to.substr(s + 3, to.find_first_of(":/?#", s + 3) - (s + 3));
    }
    return len;
}

// Gives up the kept bytes of a resume. The seek is needed too, because truncating does not move
// the write position. With the offset at 0, a following request carries no range.
bool HttpFileDownloader::RestartFromZero() {
    m_offset = 0;
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0) {
        m_writeErrno = errno;
        return false;
    }
    return true;
}

// Runs once per request, before the first byte is written, and settles where the body belongs in
// the file. On false the reason is in m_restart, m_tooLarge or m_writeErrno.
bool HttpFileDownloader::StartBody() {
    m_bodyStarted = true;
    {
        // A weak ETag cannot guard a range.
        std::lock_guard<std::mutex> lk(m_lock);
        m_validator = !m_etag.empty() && m_etag.compare(0, 2, "W/") != 0 ? m_etag : m_lastModified;
    }
    if (m_status == 206 && m_rangeStart != m_offset) {
        // Bytes from elsewhere than asked: from zero they are the file's
        // start, from anywhere else of no use.
        if (m_rangeStart != 0) {
            // If bytes from 1000 were asked for and the range starts at 500, or is missing,
            // DoDownload asks again from zero. With no offset there is nothing to give up, and it
            // is an error.
            m_restart = m_offset > 0;
            m_writeErrno = KRNET_ERR_INVALID_SERVER_RESPONSE;
            return false;
        }
        if (m_offset > 0 && !RestartFromZero()) return false;
    } else if (m_status == 200 && m_offset > 0) {
        // The whole file (the server ignored the range, or the file changed).
        if (!RestartFromZero()) return false;
    }
    SetStatus("Getting file information");
    curl_off_t length = -1;
    curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A length of 0 counts as unknown, like -1. m_size is the length of this response only, so a
    // resumed file's full size is m_offset + m_size.
    m_sizeKnown = length > 0;
    m_size = m_sizeKnown ? length : 0;
    // Refused before a byte is written.
    if ((m_sizeKnown && m_offset + m_size > MaxBytes()) || m_rangeTotal > MaxBytes()) {
        m_tooLarge = true;
        return false;
    }
    SetStatus("Retrieving the file");
    // The clock starts with the body, so time spent on connecting and redirects does not lower the
    // speed or loosen the rate limit.
    m_startTick = m_lastTick = GetMsTick();
    return true;
}

bool HttpFileDownloader::WriteBody(const char* data, size_t len) {
    if (m_init.rateLimit > 0) {
        const uint32_t pause = HttpDlRatePauseMs(m_bytes, GetMsTick() - m_startTick, m_init.rateLimit);
        if (pause > 0) {
            std::unique_lock<std::mutex> lk(m_lock);
            // The pause waits on the condition variable instead of sleeping, so Abort ends it at
            // once; the flag is tested right after.
            m_cv.wait_for(lk, std::chrono::milliseconds(pause), [this] { return m_abort.load(); });
        }
    }
    if (m_abort) return false;
    // Checked for each block before it is written, which also stops a server that gave no length
    // or sent more than it announced.
    if (m_offset + m_bytes + static_cast<int64_t>(len) > MaxBytes()) {
        m_tooLarge = true;
        return false;
    }
    for (size_t done = 0; done < len;) {
        const ssize_t w = ::write(m_fd, data + done, len - done);
        // write may be interrupted or take only part of the block, so the loop goes on from where
        // it stopped. A result of 0 is treated as a full disk.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            m_writeErrno = w < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    m_bytes += static_cast<int64_t>(len);
    UpdateProgress(m_startTick, m_lastTick, m_bytes, m_lastBytes, m_lastPercent, m_sizeKnown, m_size);
    return true;
}

// Returning less than the length makes libcurl stop with a write error. The flags set here tell
// DoDownload whether that was an abort, a refusal or a real write failure.
size_t HttpFileDownloader::OnBody(char* data, size_t size, size_t n, void* self) {
    auto* d = static_cast<HttpFileDownloader*>(self);
    const size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(d->m_curl, CURLINFO_RESPONSE_CODE, &status);
    // The block is reported as taken but not written, so an error page does not reach the file and
    // the request still ends normally with its status to examine.
    if (!IsWholeStatus(status)) return len;  // an answer we do not keep
    d->m_status = status;
    if (d->m_abort) return 0;
    if (!d->m_bodyStarted && !d->StartBody()) {
        d->m_writeFailed = true;
        return 0;
    }
    if (!d->WriteBody(data, len)) {
        if (!d->m_abort) d->m_writeFailed = true;
        return 0;
    }
    return len;
}

int HttpFileDownloader::OnResolverStart(void*, void*, void* self) {
    auto* d = static_cast<HttpFileDownloader*>(self);
    d->SetStatusFormat("Resolving name: %s", d->m_host);
    return 0;
}

// Creates the socket in libcurl's place, mainly to learn the address being tried; several attempts
// give several reports. SOCK_CLOEXEC keeps the socket out of programs the process starts.
curl_socket_t HttpFileDownloader::OnOpenSocket(void* self, curlsocktype, struct curl_sockaddr* a) {
    auto* d = static_cast<HttpFileDownloader*>(self);
    char ip[INET6_ADDRSTRLEN] = "";
    if (a->family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a->addr)->sin_addr, ip, sizeof(ip));
    } else if (a->family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a->addr)->sin6_addr, ip, sizeof(ip));
    }
    d->SetStatusFormat("Resolved name to %s", ip);
    d->SetStatusFormat("Connecting to %s", ip);
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

int HttpFileDownloader::OnConnected(void* self, char* primaryIp, char*, int, int) {
    auto* d = static_cast<HttpFileDownloader*>(self);
    d->SetStatusFormat("Connected to %s", primaryIp ? primaryIp : "");
    return CURL_PREREQFUNC_OK;
}

// The worker's body. Each pass of the loop is one complete request; only a restart from zero or
// newly given credentials lead to another pass. Each way out posts one finish message.
void HttpFileDownloader::DoDownload() {
    m_bCompleted = 0;
    SetError("");
    if (!m_curl) m_curl = curl_easy_init();
    if (!m_curl) {
        FailWithCode("An error occurred while attempting to download the file, Error:%s",
                     KRNET_ERR_OUT_OF_HANDLES);
        return;
    }
    if (m_abort || !BeforeRequest()) {
        DropLocalFile(false);
        Finish(0);
        return;
    }
    CURL* h = m_curl;
    // Working copies, as AskCredentials can change them between passes while m_init keeps what the
    // caller gave.
    std::string user = m_init.user;
    std::string password = m_init.password;
    std::string proxyUser = m_init.proxyUser;
    std::string proxyPassword = m_init.proxyPassword;
    int questions = 0;
    curl_slist* headers = nullptr;
    bool restarted = false;

    for (;;) {
        // A reset drops every option but keeps open connections, so all options are set anew in
        // each pass. It also detaches the old header list before that is freed.
        curl_easy_reset(h);
        curl_slist_free_all(headers);
        headers = nullptr;
        headers = curl_slist_append(headers, "Accept: */*");
        headers = curl_slist_append(headers, "Cache-Control: no-cache");
        headers = curl_slist_append(headers, "Pragma: no-cache");
        // The rest only while the file is the one the kept bytes came from.
        if (m_offset > 0) headers = curl_slist_append(headers, ("If-Range: " + m_init.validator).c_str());
        KRNetApplyCommon(h, m_url);
        curl_easy_setopt(h, CURLOPT_URL, m_url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(h, CURLOPT_USERAGENT, m_init.agent.empty() ? "Tavren" : m_init.agent.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpFileDownloader::OnHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpFileDownloader::OnBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, &HttpFileDownloader::OnResolverStart);
        curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, this);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &HttpFileDownloader::OnOpenSocket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &HttpFileDownloader::OnConnected);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
        // The range as a header of our own: a server that ignores it answers
        // 200 with the whole file, which is then taken from zero (libcurl's
        // resume option would refuse that answer).
        const std::string range = std::to_string(m_offset) + "-";
        // An offset of 1000 gives "1000-", everything from that byte to the end.
        if (m_offset > 0) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
        if (!user.empty()) {
            curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
            curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
            // Lets libcurl pick a method from those the server offers.
            curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
        }
        if (m_init.accessType == 1) {
            // An empty proxy text turns proxies off, including those named in environment
            // variables.
            curl_easy_setopt(h, CURLOPT_PROXY, "");
        } else if (m_init.accessType == 2) {
            curl_easy_setopt(h, CURLOPT_PROXY, m_init.proxy.c_str());
            if (!proxyUser.empty()) {
                curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
                curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
                curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
            }
        }
        m_watch.Attach(h, &m_abort);
        m_watch.Reset();
        // Clears the state of the previous request. m_offset stays, since a restart may have
        // changed it, and the range fields are cleared by OnHeader at each status line.
        m_status = 0;
        m_host = m_server;
        m_bodyStarted = false;
        m_restart = false;
        m_tooLarge = false;
        m_writeFailed = false;
        m_writeErrno = 0;
        m_sizeKnown = false;
        m_size = 0;
        m_bytes = 0;
        m_lastBytes = 0;
        m_lastPercent = -1;

        const CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

        // Tested first, because an abort also makes the callbacks stop the request and would
        // otherwise look like a failed download.
        if (m_abort) {
            DropLocalFile(false);
            break;  // finished with 0 below, not completed
        }
        // A restart and a too large file also set m_writeFailed through OnBody, so they are tested
        // before the general write error. Only one restart is allowed, so a server that keeps
        // sending a wrong range cannot loop.
        if (m_restart && !restarted) {
            restarted = true;
            if (!RestartFromZero()) {
                FailWithCode("An error occurred while downloading the file, Error:%s",
                             static_cast<uint32_t>(m_writeErrno));
                break;
            }
            continue;
        }
        if (m_tooLarge) {
            FailWithText(
                Format("The file is larger than the %lld bytes allowed", static_cast<long long>(MaxBytes())));
            break;
        }
        if (m_restart) {
            FailWithCode("An error occurred while downloading the file, Error:%s",
                         KRNET_ERR_INVALID_SERVER_RESPONSE);
            break;
        }
        if (m_writeFailed) {
            FailWithCode("An error occurred while downloading the file, Error:%s",
                         static_cast<uint32_t>(m_writeErrno));
            break;
        }
        if (rc == CURLE_OK && (status == 401 || status == 407)) {
            const bool proxy = status == 407;
            // An owner that keeps answering with wrong credentials is asked
            // a few times, not for ever.
            const bool prompt =
                (proxy ? m_init.promptProxyCredentials : m_init.promptServerCredentials) && questions++ < 3;
            // Server and proxy questions share one count. After three, or when the owner is gone
            // or declines, the answer fails below with its status code.
            auto owner = prompt ? m_owner.Lock() : nullptr;
            const bool asked = owner && (proxy ? owner->AskCredentials(true, proxyUser, proxyPassword)
                                               : owner->AskCredentials(false, user, password));
            // Releases the owner before the next request, so a long transfer does not keep it
            // alive.
            owner.reset();
            if (asked && !m_abort) {
                if (::ftruncate(m_fd, m_offset) != 0 || ::lseek(m_fd, m_offset, SEEK_SET) != m_offset) {
                    FailWithCode("An error occurred while downloading the file, Error:%s",
                                 static_cast<uint32_t>(errno));
                    break;
                }
                continue;
            }
        }
        if (rc != CURLE_OK) {
            const uint32_t code = m_watch.MapResult(rc);
            // A status of 0 means that no response arrived at all.
            FailWithCode(status == 0 ? "An error occurred connecting to the server, Error:%s"
                                     : "An error occurred while downloading the file, Error:%s",
                         code);
            break;
        }
        if (!IsWholeStatus(status)) {
            FailWithText("Failed to receive a valid HTTP response from the server, Response Code:" +
                         std::to_string(status));
            break;
        }
        // An empty body does not trigger OnBody, so the same checks are made here.
        if (!m_bodyStarted && !StartBody()) {
            if (m_tooLarge) {
                FailWithText(Format("The file is larger than the %lld bytes allowed",
                                    static_cast<long long>(MaxBytes())));
            } else {
                FailWithCode(
                    "An error occurred while downloading the file, Error:%s",
                    m_restart ? KRNET_ERR_INVALID_SERVER_RESPONSE : static_cast<uint32_t>(m_writeErrno));
            }
            break;
        }
        // Whole only with every byte announced: by the length, or by the
        // range's total.
        if ((m_sizeKnown && m_bytes != m_size) || (m_rangeTotal >= 0 && m_offset + m_bytes != m_rangeTotal)) {
            // A resume from 1000 with a range total of 1500 needs 500 more bytes; with 400 it ends
            // here. If neither length nor total is known, the end of the response is accepted as
            // the end of the file.
            FailWithCode("An error occurred while downloading the file, Error:%s",
                         KRNET_ERR_CONNECTION_ABORTED);
            break;
        }
        // Whole: only now does the file take the target's name.
        const int closed = ::close(m_fd);
        m_fd = -1;
        // close can report a write error that came late, so its result decides too. The rename
        // replaces an old target in one step; a resumed file already has its name.
        if (closed != 0 || (!m_inPlace && ::rename(m_writePath.c_str(), m_init.localPath.c_str()) != 0)) {
            FailWithCode("An error occurred while downloading the file, Error:%s",
                         static_cast<uint32_t>(errno));
            break;
        }
        m_writePath.clear();
        // Set before the finish message, whose 0 alone does not tell success from an abort.
        m_bCompleted = 1;
        break;
    }
    // The handle is kept for the next download, so it must not go on pointing to the freed list.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // Failures have already finished in FailWithText; success and abort do so here.
    if (!m_finished) Finish(0);
}
