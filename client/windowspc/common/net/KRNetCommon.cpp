/*
 * Sets up libcurl handles, ends their transfers early when needed and turns outcomes into the
 * client's error codes. Before a perform, a handle gets the common options and may be attached to
 * a watch and a cancel; the watch must be reset before each run. While the transfer runs, the
 * watch's callback compares byte counts and reads the flags, and the cancel tracks open sockets so
 * that another thread can shut them down. Afterwards the watch maps the result, because libcurl
 * reports a stall and an abort alike.
 */
#include "KRNetCommon.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "KRCommon.h"
#include "KRTiming.h"

namespace {
// Starts at 0 on each thread; a code set on a worker must be carried over before another thread
// can read it.
thread_local uint32_t t_lastNetError = 0;
}

void KRNetGlobalInit() {
    static std::once_flag once;
    // A concurrent second caller blocks here until the first has finished, so neither goes on with
    // libcurl half set up.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

uint32_t KRNetMapCurlCode(CURLcode rc) {
    switch (rc) {
        case CURLE_OK:
            return KRNET_OK;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return KRNET_ERR_UNRECOGNIZED_SCHEME;
        case CURLE_URL_MALFORMAT:
            return KRNET_ERR_INVALID_URL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return KRNET_ERR_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return KRNET_ERR_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return KRNET_ERR_TIMEOUT;
        case CURLE_ABORTED_BY_CALLBACK:
            return KRNET_ERR_OPERATION_CANCELLED;
        case CURLE_TOO_MANY_REDIRECTS:
            return KRNET_ERR_REDIRECT_FAILED;
        case CURLE_LOGIN_DENIED:
            return KRNET_ERR_LOGIN_FAILURE;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return KRNET_ERR_CERT_ERRORS;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return KRNET_ERR_SECURITY_CHANNEL;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_FILESIZE_EXCEEDED:
            return KRNET_ERR_INVALID_SERVER_RESPONSE;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return KRNET_ERR_CONNECTION_RESET;
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return KRNET_ERR_CONNECTION_ABORTED;
        case CURLE_OUT_OF_MEMORY:
            return KRNET_ERR_OUT_OF_HANDLES;
        // Results not listed, including ones a newer libcurl may add, still come out as a failure.
        default:
            return KRNET_ERR_INTERNAL;
    }
}

uint32_t KRNetGetLastError() {
    return t_lastNetError;
}

void KRNetSetLastError(uint32_t code) {
    t_lastNetError = code;
}

std::string KRMaskUrlSecrets(const std::string& url) {
    static const char* const kNames[] = {"psw", "pwd", "password"};
    std::string out = url;
    for (const char* name : kNames) {
        const size_t nameLen = std::strlen(name);
        size_t at = 0;
        while ((at = out.find(name, at)) != std::string::npos) {
            // Only a whole parameter name counts: in "?oldpwd=1" the character before "pwd" is
            // 'd', so that value stays.
            const bool startsParam = at > 0 && (out[at - 1] == '?' || out[at - 1] == '&');
            const size_t eq = at + nameLen;
            if (!startsParam || eq >= out.size() || out[eq] != '=') {
                at += nameLen;
                continue;
            }
            size_t end = out.find_first_of("&#", eq + 1);
            if (end == std::string::npos) end = out.size();
            out.replace(eq + 1, end - eq - 1, "***");
            // Continues just past the three stars. For "a?pwd=xy&b=1", eq is 5, "xy" is replaced
            // and the search resumes at 9, the '&'.
            at = eq + 4;
        }
    }
    return out;
}

void KRNetApplyCommon(CURL* h, const std::string& url) {
    const KRTimingProfile t = KRGetTiming();
    // Without this libcurl may time name lookups with signals, which does not suit a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A transfer that began encrypted stays so: a redirect to http would
    // hand its answer to anyone on the way.
    const bool secure = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.webConnectMs));
    // Certificate and host checks are libcurl's defaults and stay on.
    const char* ca = std::getenv("TAVREN_CA_FILE");
    if (ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
}

void CKRNetWatch::Attach(CURL* h, const std::atomic<bool>* abortFlag) {
    m_abort = abortFlag;
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CKRNetWatch::Callback);
    // libcurl keeps this pointer, so the watch must stay in place for as long as the handle
    // performs transfers.
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

void CKRNetWatch::Reset() {
    m_stallMs = KRGetTiming().webStallMs;
    m_lastDown = 0;
    m_lastUp = 0;
    // The stall time counts from here, so a transfer that never moves a byte is ended too.
    m_lastMoveTick = GetMsTick();
    m_stalled = false;
    m_aborted = false;
}

uint32_t CKRNetWatch::MapResult(CURLcode rc) const {
    // Both reasons for stopping make the callback return 1, which libcurl reports as the same
    // code; only m_stalled tells them apart.
    if (rc == CURLE_ABORTED_BY_CALLBACK && m_stalled) return KRNET_ERR_TIMEOUT;
    return KRNetMapCurlCode(rc);
}

int CKRNetWatch::Callback(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                          curl_off_t ulNow) {
    auto* w = static_cast<CKRNetWatch*>(self);
    if ((w->m_abort && w->m_abort->load(std::memory_order_acquire)) ||
        (w->m_cancel && w->m_cancel->load(std::memory_order_acquire))) {
        w->m_aborted = true;
        return 1;
    }
    const uint32_t now = GetMsTick();
    // Tested for inequality, so a count that starts again from zero also passes as movement.
    if (dlNow != w->m_lastDown || ulNow != w->m_lastUp) {
        w->m_lastDown = dlNow;
        w->m_lastUp = ulNow;
        w->m_lastMoveTick = now;
    } else if (static_cast<int>(now - w->m_lastMoveTick) >= w->m_stallMs) {
        w->m_stalled = true;
        return 1;
    }
    if (w->onProgress) w->onProgress(dlTotal, dlNow, ulTotal, ulNow);
    return 0;
}

void CKRNetCancel::Cancel() {
    // Set before taking the lock: an OpenSocket that runs later sees the flag and refuses, and one
    // that ran earlier has left its socket in m_open for the loop below.
    m_flag.store(true, std::memory_order_release);
    KRLockGuard<KRMutex> lk(m_mu);
    // Held while the descriptor is open: closing goes through CloseSocket.
    for (curl_socket_t fd : m_open) shutdown(fd, SHUT_RDWR);
}

void CKRNetCancel::Attach(CURL* h) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &CKRNetCancel::OpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &CKRNetCancel::CloseSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
}

curl_socket_t CKRNetCancel::OpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* c = static_cast<CKRNetCancel*>(self);
    KRLockGuard<KRMutex> lk(c->m_mu);
    // Checked under the lock, so no socket can be opened unnoticed between the flag being set and
    // the shutdown loop.
    if (c->Cancelled()) return CURL_SOCKET_BAD;
    const curl_socket_t fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) c->m_open.insert(fd);
    return fd;
}

int CKRNetCancel::CloseSocket(void* self, curl_socket_t fd) {
    auto* c = static_cast<CKRNetCancel*>(self);
    KRLockGuard<KRMutex> lk(c->m_mu);
    // Erasing and closing under one lock keeps Cancel from shutting down a descriptor number the
    // system has already given to something else.
    c->m_open.erase(fd);
    return close(fd);
}
