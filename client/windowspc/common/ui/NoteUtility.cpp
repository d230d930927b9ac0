/*
 * Gathers small helpers for paths, image files and the cursor, a search for running programs that
 * can end them, and a board text that scales with its reference size. The process part works in
 * steps: FindProcessIdByName scans /proc for a program of this user, PinOwnProcess ties the id to
 * a pidfd, and EndPinned signals through that descriptor. CheckInterferingPrograms runs these
 * steps over a fixed table and asks the user in between. CNoteTextItem stands apart and holds its
 * own state.
 */
#include "NoteUtility.h"

#include <QCursor>
#include <QImageWriter>
#include <QWidget>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "KRLog.h"
#include "KRPlatform.h"

namespace {

template <class Ch>
int CopyIfFits(const std::basic_string<Ch>& s, Ch* buf, size_t size) {
    // "abc" needs a size of at least 5, as 3 + 1 must be less than size. Otherwise the buffer
    // stays untouched, without even a terminator, so callers compare the returned length with
    // their size. The length counts elements without the terminator: bytes for char, UTF-16 units
    // for char16_t.
    if (buf && s.size() + 1 < size) {
        std::copy(s.begin(), s.end(), buf);
        buf[s.size()] = 0;
    }
    return static_cast<int>(s.size());
}

std::u16string ToU16(const std::string& s) { return QString::fromStdString(s).toStdU16String(); }

// The last part of a path after '/' or '\'.
std::string LastPart(const std::string& s) {
    // Both separators count, so "C:\\X\\Thunder.exe" gives "Thunder.exe".
    const size_t p = s.find_last_of("/\\");
    return p == std::string::npos ? s : s.substr(p + 1);
}

std::string Argv0(int pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
    std::ifstream f(path, std::ios::binary);
    std::string arg;
    // The arguments in cmdline are separated by zero bytes, so reading up to the first one gives
    // argv[0]. An unreadable file leaves the string empty.
    std::getline(f, arg, '\0');
    return arg;
}

bool NameMatches(int pid, const char* exeName) {
    std::string exe = krplat::ProcessExecutable(pid);
    // Linux adds this to the executable's link once the file has been removed or replaced while
    // running. Without cutting it off, such a process would no longer match its name.
    static const char kDeleted[] = " (deleted)";
    if (exe.size() > sizeof(kDeleted) - 1 && exe.compare(exe.size() - (sizeof(kDeleted) - 1), std::string::npos, kDeleted) == 0)
        exe.resize(exe.size() - (sizeof(kDeleted) - 1));
    if (!exe.empty() && strcasecmp(LastPart(exe).c_str(), exeName) == 0) return true;
    const std::string arg0 = Argv0(pid);
    return !arg0.empty() && strcasecmp(LastPart(arg0).c_str(), exeName) == 0;
}

// Keeps out process 1, this program itself, and 0 or negative ids.
bool Signallable(int pid) { return pid > 1 && pid != getpid(); }

int PidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// SIGTERM through the pidfd, SIGKILL after the grace; false when the process
// is gone (the id may already name another process) or the signal failed.
bool EndPinned(int pidfd, int pid) {
    // The descriptor stands for the process and not for its number, so a newcomer with the same id
    // is never hit; the call fails instead.
    if (syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0) return false;
    pollfd pf{pidfd, POLLIN, 0};
    int r;
    // A pidfd becomes readable when its process ends. An interrupted wait starts again with the
    // full 2000 ms.
    do {
        r = poll(&pf, 1, 2000);
    } while (r < 0 && errno == EINTR);
    // r is 0 only when the grace ran out. SIGKILL then gets up to one more second, so a stubborn
    // process can block the caller for about three.
    if (r == 0 && syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) poll(&pf, 1, 1000);
    waitpid(pid, nullptr, WNOHANG);  // our own child, if it is one
    return true;
}

// A process pinned by its pidfd while its uid is checked.
int PinOwnProcess(int pid) {
    // Returns a descriptor the caller must close, or -1. The pidfd is opened before the uid is
    // read: if the process ends in between and its id is reused, later signals through the
    // descriptor fail and don't reach the new process.
    if (!Signallable(pid)) return -1;
    const int fd = PidfdOpen(pid);
    if (fd < 0) return -1;
    if (krplat::ProcessUid(pid) != static_cast<int>(getuid())) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

QImage IconToArgbBitmap(const QImage& icon) { return icon.convertToFormat(QImage::Format_ARGB32); }

int GetProgramDirA(char* buf, size_t size) { return CopyIfFits(krplat::ProgramFolder(), buf, size); }

int GetProgramDirW(char16_t* buf, size_t size) { return CopyIfFits(ToU16(krplat::ProgramFolder()), buf, size); }

int GetProgramDirSlashW(char16_t* buf, size_t size) {
    const std::string path = krplat::ExecutablePath();
    const size_t slash = path.rfind('/');
    // slash + 1 keeps the separator: "/opt/app/prog" gives "/opt/app/".
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return CopyIfFits(ToU16(dir), buf, size);
}

int GetBoardImagePath(int index, char16_t* buf, size_t size) {
    return CopyIfFits(ToU16(krplat::DataRoot() + "/DCIM/BDIMG_" + std::to_string(index) + ".jpg"), buf, size);
}

bool FindImageEncoder(const char* mimeType, std::string* format) {
    if (!mimeType) return false;
    const QList<QByteArray> mimes = QImageWriter::supportedMimeTypes();
    for (const QByteArray& m : mimes) {
        if (strcasecmp(m.constData(), mimeType) != 0) continue;
        const QList<QByteArray> formats = QImageWriter::imageFormatsForMimeType(m);
        // A known type without a listed format still returns true, with an empty format. `format`
        // may be null when only the answer matters.
        if (format) *format = formats.isEmpty() ? std::string() : formats.front().toStdString();
        return true;
    }
    return false;
}

bool IsImageFileName(const char* path) {
    if (!path) return false;
    // The last dot of the whole path counts, so "a.b.PNG" is tested as ".PNG". A name without a
    // dot is no image.
    const char* dot = strrchr(path, '.');
    if (!dot) return false;
    static const char* const kExts[] = {".gif", ".ico", ".icon", ".cur", ".jpg", ".jpeg", ".jpe", ".png", ".bmp"};
    for (const char* e : kExts)
        if (strcasecmp(dot, e) == 0) return true;
    return false;
}

bool CreateDirectoryPath(const char* path) {
    if (!path || !*path) return false;
    struct stat st;
    // Anything already at the path, a plain file included, gives false, so false doesn't mean that
    // the folder is missing.
    if (stat(path, &st) == 0) return false;
    return krplat::MakeDirs(path);
}

bool ProgramFileExists(const char* name) {
    if (!name) return false;
    const std::string path = krplat::ProgramFolder() + "/" + name;
    // Tests by opening, so a file that exists but can't be read counts as missing here, unlike in
    // FileExistsA.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

QImage LoadBitmapFileA(const char* path) {
    QImage img;
    // The limit counts UTF-8 bytes, not characters: 259 are still loaded, from 260 on the image
    // stays null without a try.
    if (path && strlen(path) < 260) img.load(QString::fromUtf8(path));
    return img;
}

bool FileExistsA(const char* path) {
    if (!path) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    // Other errors, such as a refused permission, count as existing. errno is still the one set by
    // open, as nothing runs in between.
    return errno != ENOENT;
}

bool SetCursorClientPos(QWidget* wnd, const QPoint* pt) {
    if (!wnd || !pt) return false;
    // QCursor works in screen coordinates, so the client point is mapped first.
    QCursor::setPos(wnd->mapToGlobal(*pt));
    return true;
}

int FindProcessIdByName(const char* exeName) {
    if (!exeName || !*exeName) return 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    int found = 0;
    const int uid = static_cast<int>(getuid());
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        // Only entries that are numbers throughout are processes: "self" converts to 0, and a name
        // with trailing letters leaves *end set.
        if (pid <= 0 || *end) continue;
        // The uid is compared before the name, so other users' processes are passed over without
        // looking at their executables.
        if (krplat::ProcessUid(static_cast<int>(pid)) != uid) continue;
        if (NameMatches(static_cast<int>(pid), exeName)) {
            found = static_cast<int>(pid);
            break;
        }
    }
    closedir(d);
    return found;
}

bool TerminateProcessById(int pid) {
    const int fd = PinOwnProcess(pid);
    if (fd < 0) return false;
    const bool ok = EndPinned(fd, pid);
    close(fd);
    return ok;
}

// Built once on the first call, so the reference stays valid. Several rows may share a display
// name, one per program file, and the row order is the order of the names in the question.
const std::vector<InterferingProgram>& InterferingProgramTable() {
    static const std::vector<InterferingProgram> kTable = {
        {"BitComet", "BitComet.exe"},
        {"QQ旋风", "QQDownload.exe"},
        {"Vagaa哇嘎 ", "vagaa.exe"},
        {"Vagaa哇嘎 ", "Vexplorer.exe"},
        {"比特精灵 ", "BitSpirit.exe"},
        {"电驴", "emule.exe"},
        // The table's own texts here held a tab before the program file.
        {"快车", "Flashget3.exe"},
        {"快车", "FlashGetAdProcess.exe"},
        {"迅雷", "Thunder.exe"},
        {"迷你迅雷", "MiniThunder.exe"},
        {"BitTorrent", "BitTorrent.exe"},
        {"迷你快车", "FlashGetMini.exe"},
        {"迅雷精简版", "ThunderMini.exe"},
        {"百度云", "baiduyun.exe"},
        {"百度云管家", "BaiduYunGuanjia.exe"},
        {"百度影音", "BaiduPlayer.exe"},
        {"百度影音", "BaiduP2PService.exe"},
        {"百度影音", "BaiduMediaService.exe"},
        {"百度影音", "bdupdate.exe"},
        {"迅雷快传", "XLFastPass.exe"},
        {"XLDaQuan 迅雷大全", "XLDaQuan.exe"},
        {"XLDaQuan 迅雷大全", "ThunderFW.exe"},
        {"XLDaQuan 迅雷大全", "ThunderLiveUD.exe"},
        {"XMP迅雷看看", "XMP.exe"},
        {"PPS影音", "PPStream.exe"},
        {"pipi皮皮播放器", "PIPIPlayer.exe"},
        {"UUSee网络电视", "uutran.exe"},
        {"UUSee网络电视", "UUSeeExplorer.exe"},
        {"PPTV聚力网络电视", "PPLive.exe"},
        {"PPTV聚力网络电视", "PPAP.exe"},
        {"PPTV聚力网络电视", "PPLiveU.exe"},
        {"乐视网络电视", "LeTVLoader.exe"},
        {"风行网络电影", "Funshion.exe"},
        {"快播", "QvodPlayer.exe"},
        {"XfServer P2P高清服务器", "XfServer.exe"},
        {"LimeWire", "LimeWire.exe"},
        {"暴风影音", "StormPlayer.exe"},
        {"暴风影音平台中心", "BaofengPlatform.exe"},
    };
    return kTable;
}

std::string BuildInterferingProgramsText(const std::vector<std::string>& names) {
    std::string text = "发现下列可能影响您听课效果的程序正在运行：<br><strong>&nbsp;&nbsp;&nbsp;";
    // At most seven names are written, three to a line: breaks come before the names with index 3
    // and 6.
    const size_t shown = std::min<size_t>(names.size(), 7);
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0 && i % 3 == 0) text += "<br>&nbsp;&nbsp;&nbsp;";
        text += "&nbsp;" + names[i];
        if (i + 1 < names.size()) text += ",";
    }
    text += "</strong><br>是否关闭？";
    return text;
}

// Every hit holds an open pidfd until the last loop, which closes it whatever the answer was. Each
// table row yields at most one process, the first that matches.
int CheckInterferingPrograms(const KRAskFn& ask) {
    struct Hit {
        int pid;
        int pidfd;
    };
    std::vector<Hit> hits;
    std::vector<std::string> names;
    for (const InterferingProgram& row : InterferingProgramTable()) {
        const int pid = FindProcessIdByName(row.exeName);
        if (pid == 0) continue;
        // Pinned now: the question may stay open for minutes.
        const int fd = PinOwnProcess(pid);
        // A process that can't be pinned is left out of the question as well, so the user is asked
        // only about those that can be signalled.
        if (fd < 0) continue;
        hits.push_back({pid, fd});
        names.emplace_back(row.displayName);
    }
    if (hits.empty()) return 1;
    // Without an ask function the answer is 0, and nothing is ended.
    const int answer = ask ? ask(BuildInterferingProgramsText(names), "提示", kAskYesNoTopmost) : 0;
    for (const Hit& h : hits) {
        // Programs are ended one after another, so the waits in EndPinned add up.
        if (answer == 6 && !EndPinned(h.pidfd, h.pid))
            KRLOG("CheckInterferingPrograms", 1, "process %d is gone\n", h.pid);
        close(h.pidfd);
    }
    return 1;
}

// CNoteTextItem ----------------------------------------------------------------------

bool CNoteTextItem::Init(const char16_t* text, int l, int t, int r, int b, int rl, int rt, int rr, int rb) {
    // A null text changes nothing. An empty one still stores the rectangles and returns true, but
    // leaves the text held so far alone.
    if (!text) return false;
    m_rect = {l, t, r, b};
    m_rectRef = {rl, rt, rr, rb};
    if (*text) {
        m_text = text;
        m_bHasText = true;
    }
    return true;
}

bool CNoteTextItem::Init(const char16_t* text, const QPoint* pt) {
    if (!text || !pt) return false;
    // Stored before the test for an empty text, so the point is set even when that returns false.
    m_point = *pt;
    if (!*text) return false;
    m_text = text;
    m_bHasText = true;
    return true;
}

// Right and bottom are kept as left + width and top + height. QRect::right() would be one less and
// make each scaled box too small.
void CNoteTextItem::SetRects(const QRect& rect, const QRect& rectRef) {
    m_rect = {rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()};
    m_rectRef = {rectRef.left(), rectRef.top(), rectRef.left() + rectRef.width(), rectRef.top() + rectRef.height()};
}

// The text pointer belongs to the item and holds only until its text changes or the item is
// destroyed. Without a text the result is null, although the rectangle has been written.
const char16_t* CNoteTextItem::GetRect(QRect* out) const {
    if (!out) return nullptr;
    *out = QRect(m_rect.left, m_rect.top, m_rect.right - m_rect.left, m_rect.bottom - m_rect.top);
    return m_bHasText ? m_text.c_str() : nullptr;
}

const char16_t* CNoteTextItem::GetPoint(QPoint* out) const {
    if (!out) return nullptr;
    *out = m_point;
    return m_bHasText ? m_text.c_str() : nullptr;
}

void CNoteTextItem::SetText(const char16_t* text) {
    if (!text) return;
    m_text.clear();
    // An empty text clears the flag, after which GetRect and GetPoint return null.
    m_bHasText = *text != 0;
    if (m_bHasText) m_text = text;
}

// Only the sizes of `r` and of the reference matter, not their positions. With the item at {10,
// 20, 30, 40}, a 100 x 100 reference and a 200 x 50 target, the result is {20, 10, 60, 20}.
// Multiplying comes before dividing because 10 / 100 alone would already be 0 in whole numbers.
void CNoteTextItem::ScaleBox(Box* r) const {
    const int rw = m_rectRef.right - m_rectRef.left, rh = m_rectRef.bottom - m_rectRef.top;
    if (!r || rw == 0 || rh == 0) return;
    const int w = r->right - r->left, h = r->bottom - r->top;
    *r = {m_rect.left * w / rw, m_rect.top * h / rh, w * m_rect.right / rw, h * m_rect.bottom / rh};
}

void CNoteTextItem::ScaleRect(QRect* rect) const {
    if (!rect) return;
    Box b{rect->left(), rect->top(), rect->left() + rect->width(), rect->top() + rect->height()};
    const Box before = b;
    ScaleBox(&b);
    // ScaleBox leaves the box alone for an empty reference, and then the caller's rectangle stays
    // as it was.
    if (b.left == before.left && b.top == before.top && b.right == before.right && b.bottom == before.bottom) return;
    *rect = QRect(b.left, b.top, b.right - b.left, b.bottom - b.top);
}
