#pragma once
// What every libcurl transfer of the client shares: the one global set-up,
// the options each handle gets (schemes, limits, the extra CA), the watch
// that ends a stalled or aborted transfer on its own thread, the error codes
// callers know from the system's internet functions, and URL masking for
// log lines.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "KRThreadSafety.h"

// Error codes of the internet functions that callers test or print.
enum KRNetError : uint32_t {
    KRNET_OK = 0,
    KRNET_ERR_OUT_OF_HANDLES = 12001,
    KRNET_ERR_TIMEOUT = 12002,
    KRNET_ERR_EXTENDED = 12003,  // the server's last reply says more (FTP)
    KRNET_ERR_INTERNAL = 12004,
    KRNET_ERR_INVALID_URL = 12005,
    KRNET_ERR_UNRECOGNIZED_SCHEME = 12006,
    KRNET_ERR_NAME_NOT_RESOLVED = 12007,
    KRNET_ERR_LOGIN_FAILURE = 12015,
    KRNET_ERR_OPERATION_CANCELLED = 12017,
    KRNET_ERR_CANNOT_CONNECT = 12029,
    KRNET_ERR_CONNECTION_ABORTED = 12030,
    KRNET_ERR_CONNECTION_RESET = 12031,
    KRNET_ERR_CERT_ERRORS = 12055,  // every certificate failure
    KRNET_ERR_INVALID_SERVER_RESPONSE = 12152,
    KRNET_ERR_REDIRECT_FAILED = 12156,
    KRNET_ERR_SECURITY_CHANNEL = 12157,
};

// curl_global_init, once per process.
void KRNetGlobalInit();

// The libcurl outcome as one of the codes above.
uint32_t KRNetMapCurlCode(CURLcode rc);

// The calling thread's last network error (0 after a success).
uint32_t KRNetGetLastError();
void KRNetSetLastError(uint32_t code);

// `url` with the values of "psw", "pwd" and "password" written as "***".
std::string KRMaskUrlSecrets(const std::string& url);

// Options of every handle for a transfer of `url`: http and https only, and
// a transfer that begins on https follows https redirects only; no signals,
// the connect limit, the system's CAs plus TAVREN_CA_FILE.
void KRNetApplyCommon(CURL* h, const std::string& url);

// A cancel that a running transfer sees at once, from any thread: the flag
// that the progress callback reads, and a shutdown() of the transfer's
// sockets, which wakes a receive that no byte would end (the callback alone
// runs only about once a second while nothing moves). Once set it stays set.
class CKRNetCancel {
public:
    CKRNetCancel() = default;
    CKRNetCancel(const CKRNetCancel&) = delete;
    CKRNetCancel& operator=(const CKRNetCancel&) = delete;

    void Cancel();
    bool Cancelled() const { return m_flag.load(std::memory_order_acquire); }
    const std::atomic<bool>* Flag() const { return &m_flag; }
    // Has `h` open and close its sockets through this object, which keeps
    // the open ones; the handle must not outlive it.
    void Attach(CURL* h);

private:
    static curl_socket_t OpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int CloseSocket(void* self, curl_socket_t fd);

    std::atomic<bool> m_flag{false};
    KRMutex m_mu;
    std::set<curl_socket_t> m_open KR_GUARDED_BY(m_mu);
};

// A handle's progress callback: ends the transfer when the abort flag is set
// or when no byte moved for the stall limit. Reset it before each perform.
class CKRNetWatch {
public:
    CKRNetWatch() = default;
    CKRNetWatch(const CKRNetWatch&) = delete;
    CKRNetWatch& operator=(const CKRNetWatch&) = delete;

    // Installs the callback on `h`; `abortFlag` may be null.
    void Attach(CURL* h, const std::atomic<bool>* abortFlag);
    // A second flag that ends the transfer too (null: none).
    void SetCancelFlag(const std::atomic<bool>* flag) { m_cancel = flag; }
    void Reset();
    bool Stalled() const { return m_stalled; }
    bool Aborted() const { return m_aborted; }
    // The code of a finished perform, with a watch abort told apart: a stall
    // is a time-out, an abort a cancelled operation.
    uint32_t MapResult(CURLcode rc) const;

    // Called with libcurl's counts on every progress call (optional).
    std::function<void(curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow)>
        onProgress;

private:
    static int Callback(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                        curl_off_t ulNow);

    const std::atomic<bool>* m_abort = nullptr;
    const std::atomic<bool>* m_cancel = nullptr;
    int m_stallMs = 30000;
    curl_off_t m_lastDown = 0;
    curl_off_t m_lastUp = 0;
    uint32_t m_lastMoveTick = 0;
    bool m_stalled = false;
    bool m_aborted = false;
};
