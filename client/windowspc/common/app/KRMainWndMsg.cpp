/*
 * Keeps the process-wide window handles and forwards messages to whichever window they name at the
 * moment of the call. The handles are atomic and loaded anew for each message, so a thread needs
 * no lock and must not expect two calls to reach the same window. TraceInfoPrintf stands apart: it
 * sends a debug text to a local socket and gives up quietly on failure.
 */
#include "KRMainWndMsg.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "KRPlatform.h"

std::atomic<HWND> g_hMainWnd{0};
std::atomic<HWND> g_hMsgWnd{0};
QPointer<QWidget> g_pTopWnd;

int PostMainWndMessage(UINT message, WPARAM wParam, LPARAM lParam, krgui::LParamFree freeLParam) {
    return krgui::PostMessage(g_hMainWnd.load(), message, wParam, lParam, freeLParam);
}

LRESULT SendMainWndMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return krgui::SendMessage(g_hMainWnd.load(), message, wParam, lParam);
}

int PostMsgWndMessage(UINT message, WPARAM wParam, LPARAM lParam, krgui::LParamFree freeLParam) {
    return krgui::PostMessage(g_hMsgWnd.load(), message, wParam, lParam, freeLParam);
}

LRESULT SendMsgWndMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return krgui::SendMessage(g_hMsgWnd.load(), message, wParam, lParam);
}

int PostSystemTextToMainWnd(char* text) {
    return PostMainWndMessage(WM_SYS_TEXT_MSG, 0, reinterpret_cast<LPARAM>(text), krgui::FreeHeapText);
}

int TraceInfoPrintf(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (n < 0) return 0;
    // vsnprintf returns the length the full text would have had, so the length of a cut text is
    // measured here.
    const size_t len = std::strlen(text);

    const std::string path = krplat::RuntimeDir() + "/TraceInfo.sock";
    sockaddr_un addr{};
    // The address must hold the path and its final zero, hence ">=".
    if (path.size() >= sizeof(addr.sun_path)) return 0;
    // Only a listener of this user: the socket must be ours.
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link here is refused even when it points to a
    // socket.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != getuid()) return 0;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // Never blocks the caller: a listener that lags loses the trace.
    const ssize_t sent = sendto(fd, text, len + 1, MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    close(fd);
    // Counts as sent only when text and final zero went out together: 5 characters need 6 bytes.
    return sent == static_cast<ssize_t>(len + 1) ? 1 : 0;
}
