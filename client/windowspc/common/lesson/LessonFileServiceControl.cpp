/*
 * Requests from any caller become fixed-size records that Send writes to the service's socket,
 * while one receive thread cuts the answers into events and hands them out. Send holds m_lock from
 * connecting to the last byte, so records never interleave. Every play, cut or merge is noted in
 * m_pending before it goes out; OnReplyRecord strikes it off when the answer comes, and
 * FailPending answers what is left when the receive loop ends. The receive thread works with
 * m_pendingLock and m_configLock but not m_lock, because DisconnectLocked joins it while holding
 * m_lock.
 */
#include "LessonFileServiceControl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KRCommon.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRPeerCred.h"
#include "KRPlatform.h"
#include "KRTiming.h"
#include "KRWndMessages.h"

extern char** environ;

namespace {
const char kModule[] = "CLessonFileServiceControl";
// Set once by ReceiveLoop for its own thread. Disconnect reads it to avoid joining the thread it
// is running on.
thread_local bool t_onReceiveThread = false;

// The whole value must be a number from 1 to 65535: "7000" is taken, while "7000x", "0", "70000"
// and an empty value fall back to the default port.
uint16_t ControlPort() {
    const char* v = std::getenv("TAVREN_LESSONFILE_PORT");
    if (v && *v) {
        char* end = nullptr;
        const long p = std::strtol(v, &end, 10);
        if (end && *end == '\0' && p > 0 && p <= 65535) return static_cast<uint16_t>(p);
    }
    return LESSONFILE_CONTROL_PORT;
}

// Copies `text` into a zero-filled field; false when it does not fit.
bool PutField(char* field, size_t size, const char* text) {
    // Equal length is refused too, so at least one zero of the pre-cleared field remains as the
    // terminator.
    const size_t n = std::strlen(text);
    if (n >= size) return false;
    std::memcpy(field, text, n);
    return true;
}

// Keeps the low 32 bits of a pointer, to suit the 0x%x of the log lines.
unsigned Hex(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// A report whose lParam points at what it owns.
struct ReplyPayload {
    std::string text;
    std::unique_ptr<KRMsgPack, void (*)(KRMsgPack*)> pack{nullptr, &FreePack};
};

class ReplyReport : private ReplyPayload, public CKRReport {
public:
    // Bases are built in declaration order, so text and pack have already been moved in when
    // LParamOf reads them. The address stays good only while the report stays where it is: a short
    // string may keep its characters inside the object itself.
    explicit ReplyReport(LessonFileReplyEvent&& ev)
        : ReplyPayload{std::move(ev.text), std::move(ev.pack)},
          CKRReport(ev.message, static_cast<uintptr_t>(ev.wParam), LParamOf(*this)) {}

private:
    static intptr_t LParamOf(const ReplyPayload& p) {
        return p.pack ? reinterpret_cast<intptr_t>(p.pack.get()) : reinterpret_cast<intptr_t>(p.text.c_str());
    }
};

void FreePackLParam(LPARAM p) {
    FreePack(reinterpret_cast<KRMsgPack*>(p));
}
}  // namespace

CLessonFileServiceControl::CLessonFileServiceControl() = default;

// Joins the receive thread before the members it uses are destroyed. A service that is still
// running is left running; ReapService only collects one that has already exited.
CLessonFileServiceControl::~CLessonFileServiceControl() {
    Disconnect();
    ReapService();
}

CLessonFileServiceControl& CLessonFileServiceControl::GetInstance() {
    static CLessonFileServiceControl instance;
    return instance;
}

void CLessonFileServiceControl::SetReceiver(std::weak_ptr<IKRReportReceiver> receiver) {
    std::lock_guard<std::mutex> lk(m_configLock);
    // Remembered apart from the weak pointer, so that Deliver can tell a receiver that has since
    // died from none at all. Passing an empty or expired pointer turns delivery back to the main
    // window.
    m_hasReceiver = !receiver.expired();
    m_receiver = std::move(receiver);
}

void CLessonFileServiceControl::SetServiceProgram(const std::string& path) {
    std::lock_guard<std::mutex> lk(m_configLock);
    m_program = path;
}

bool CLessonFileServiceControl::BuildPlay(int param, const char* path, LessonFileCommand* rec) {
    // PutField copies no terminator, so the zeros written here end every text and fill the unused
    // bytes of the record.
    std::memset(rec, 0, sizeof(*rec));
    rec->type = LESSONFILE_CMD_PLAY;
    if (!PutField(rec->path1, sizeof(rec->path1), path)) return false;
    std::snprintf(rec->param, sizeof(rec->param), "%d", param);
    return true;
}

bool CLessonFileServiceControl::BuildCut(int start, int end, const char* src, const char* dst,
                                         LessonFileCommand* rec) {
    std::memset(rec, 0, sizeof(*rec));
    rec->type = LESSONFILE_CMD_CUT;
    if (!PutField(rec->path1, sizeof(rec->path1), src) || !PutField(rec->path2, sizeof(rec->path2), dst))
        return false;
    // Both positions share the one parameter field: start 10 and end 25 give "10|25".
    std::snprintf(rec->param, sizeof(rec->param), "%d|%d", start, end);
    return true;
}

bool CLessonFileServiceControl::BuildMerge(const char* folder, const char* parts, const char* dst,
                                           int secondForm, LessonFileCommand* rec) {
    std::memset(rec, 0, sizeof(*rec));
    rec->type = secondForm ? LESSONFILE_CMD_MERGE2 : LESSONFILE_CMD_MERGE;
    if (!PutField(rec->path1, sizeof(rec->path1), folder) || !PutField(rec->path2, sizeof(rec->path2), dst))
        return false;
    // Unlike the two paths, a list that is too long does not fail the request; it is shortened to
    // whole names.
    std::string list = parts;
    if (list.size() > LESSONFILE_PARAM_LEN - 1) {
        // A name cut in the middle is dropped whole.
        list.resize(LESSONFILE_PARAM_LEN - 1);
        // With room for 9 characters, "a.mp3|b.mp3" is first cut to "a.mp3|b.m" and then, at the
        // last bar, to "a.mp3".
        const size_t bar = list.rfind('|');
        if (bar != std::string::npos) list.resize(bar);
    }
    std::memcpy(rec->param, list.data(), list.size());
    return true;
}

int CLessonFileServiceControl::StartLessonFileService() {
    std::string program;
    {
        std::lock_guard<std::mutex> lk(m_configLock);
        program = m_program.empty() ? krplat::ProgramFolder() + "/LessonFileService" : m_program;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only the standard streams go to the service.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // argv needs writable char pointers, so the arguments live in local strings that outlast the
    // spawn call.
    std::string a1 = "-TcpControl", a2 = "0";
    char* argv[] = {program.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error code directly instead of setting errno. A result of 1 from
    // this method means only that the process was started, not that it listens yet; ConnectLocked
    // does that waiting.
    if (rc != 0) {
        KRLOG(kModule, 6, "StartEduProcess failed, error = %d\n", rc);
        return 0;
    }
    // Collects an earlier child that has exited before its pid is overwritten, since otherwise
    // nothing here would wait for it and it would stay a zombie.
    ReapService();
    m_servicePid = pid;
    return 1;
}

int CLessonFileServiceControl::StopService() {
    Disconnect();
    // The exchange hands the pid to one caller only, so two calls at the same time cannot both
    // signal and reap the same child.
    const pid_t pid = m_servicePid.exchange(0);
    // Zero means no service was started by this object; one that was already running when the link
    // was opened is not ended here.
    if (pid <= 0) return 0;
    // Our own child: its pid stays ours until it is reaped here.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return 0;
    KRLOG("LessonFileService", 0, "ending the service %d\n", static_cast<int>(pid));
    kill(pid, SIGTERM);
    const uint32_t start = GetMsTick();
    const int grace = KRGetTiming().lessonFileStopGraceMs;
    for (;;) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        // Any waitpid error but an interrupted call also ends the wait, as there is then no child
        // left to collect.
        if (r == pid || (r < 0 && errno != EINTR)) return 1;
        // The unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFFF0
        // and a present tick of 0x10 give 32.
        if (static_cast<int>(GetMsTick() - start) >= grace) break;
        PreciseSleep(10);
    }
    KRLOG("LessonFileService", 1, "the service %d did not end in time, killed\n", static_cast<int>(pid));
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block; it is repeated only when a signal
    // interrupts it.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 1;
}

void CLessonFileServiceControl::ReapService() {
    pid_t pid = m_servicePid.load();
    // The exchange clears the pid only if it is still the one just reaped, so a newer pid stored
    // meanwhile is kept.
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) m_servicePid.compare_exchange_strong(pid, 0);
}

int CLessonFileServiceControl::OpenLink() {
    const uint16_t port = ControlPort();
    std::string path = krplat::RuntimeDir() + "/LessonFileService";
    // A port other than the default gets its own socket name, so port 5000 looks for
    // "LessonFileService-5000.sock" and does not meet a service on the default port.
    if (port != LESSONFILE_CONTROL_PORT) path += "-" + std::to_string(port);
    path += ".sock";
    sockaddr_un un{};
    // Strictly shorter, so that the zeroed address keeps a terminator after the path. A path that
    // does not fit skips this step and goes straight to TCP.
    if (path.size() < sizeof(un.sun_path)) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, path.c_str(), path.size());
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof(un)) == 0) {
            ucred cred{};
            socklen_t len = sizeof(cred);
            // The kernel reports the user of the listening end. On a mismatch the socket is closed
            // below and loopback TCP is still tried.
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid()) return fd;
            KRLOG(kModule, 6, "%s is held by uid %u, not ours\n", path.c_str(),
                  static_cast<unsigned>(cred.uid));
        }
        if (fd >= 0) close(fd);
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0) {
        // TCP has no SO_PEERCRED, so the owner of the other end is looked up through the platform
        // helper before the link is used.
        if (krplat::LoopbackPeerIsSameUser(fd)) return fd;
        KRLOG(kModule, 6, "127.0.0.1:%u is held by uid %ld, not ours\n", static_cast<unsigned>(port),
              krplat::LoopbackPeerUid(fd));
    }
    close(fd);
    return -1;
}

// The caller must hold m_lock. It stays held through the start wait, so other requests queue up
// behind it instead of starting a second service.
int CLessonFileServiceControl::ConnectLocked() {
    if (m_connected) return 1;
    // The last link may have ended by itself, leaving a finished thread and an open socket.
    // Joining that thread also means its FailPending is over before Send adds a new request, and
    // assigning to a std::thread that is still joinable would terminate the program.
    DisconnectLocked();
    const KRTimingProfile t = KRGetTiming();
    int fd = OpenLink();
    if (fd < 0 && StartLessonFileService()) {
        // The service needs a moment to listen: look again until the start
        // wait has passed.
        const uint32_t start = GetMsTick();
        // The body runs before the test, so a freshly started service gets at least one look even
        // with a start wait of 0.
        do {
            PreciseSleep(10);
            fd = OpenLink();
        } while (fd < 0 && static_cast<int>(GetMsTick() - start) < t.lessonFileStartWaitMs);
    }
    if (fd < 0) return 0;
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The timeout
    // lets ReceiveLoop wake up and look at m_stop on a silent link.
    tv.tv_sec = t.lessonFileRecvMs / 1000;
    tv.tv_usec = (t.lessonFileRecvMs % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        KRLOG(kModule, 0, "set recv time out error...");
        close(fd);
        return 0;
    }
    m_fd = fd;
    // All three must be set before the thread starts. DisconnectLocked left m_stop true, which
    // would end the loop at once, and a later store to m_connected could cover up the false that
    // ReceiveLoop writes when the link ends early.
    m_stop = false;
    m_connected = true;
    m_thread = std::thread(&CLessonFileServiceControl::ReceiveLoop, this, fd);
    return 1;
}

int CLessonFileServiceControl::Connect() {
    std::lock_guard<std::mutex> lk(m_lock);
    return ConnectLocked();
}

void CLessonFileServiceControl::DisconnectLocked() {
    m_stop = true;
    // shutdown() wakes a receive in progress; close() would not.
    if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    // Closed only after the join: the descriptor number could otherwise be reused while the thread
    // still calls recv on it.
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_connected = false;
}

void CLessonFileServiceControl::Disconnect() {
    if (t_onReceiveThread) {
        // A receiver acting on a reply: the thread ends, the next request
        // or Disconnect elsewhere collects it.
        m_stop = true;
        m_connected = false;
        return;
    }
    std::lock_guard<std::mutex> lk(m_lock);
    DisconnectLocked();
}

void CLessonFileServiceControl::ReceiveLoop(int fd) {
    t_onReceiveThread = true;
    // Lives as long as this link, so half a reply left over from an earlier one cannot shift the
    // record borders of the next.
    LessonFileReplyReader reader;
    std::vector<uint8_t> buf(64 * 1024);
    const auto sink = [this](LessonFileReplyEvent&& ev) {
        // Must come before Deliver, which moves the text away that the matching needs.
        OnReplyRecord(ev);
        Deliver(std::move(ev));
    };
    while (!m_stop) {
        const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r > 0) {
            if (!reader.Feed(buf.data(), static_cast<size_t>(r), sink)) {
                KRLOG(kModule, 6, "reply stream broken, link dropped\n");
                shutdown(fd, SHUT_RDWR);
                break;
            }
            continue;
        }
        // A timeout or a signal only leads back to the m_stop test. Zero means the peer closed,
        // and other errors end the link too.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        break;
    }
    KRLOG(kModule, 0, "recv return 0...\n");
    m_connected = false;
    // Reached on every way out of the loop, a requested Disconnect included, so open requests are
    // answered then as well.
    FailPending();
}

namespace {
bool IsEdit(int32_t type) {
    return type == LESSONFILE_CMD_MERGE || type == LESSONFILE_CMD_CUT || type == LESSONFILE_CMD_MERGE2;
}
const char kServiceEnded[] = "service ended...";
}  // namespace

uint64_t CLessonFileServiceControl::AddPending(const LessonFileCommand& rec) {
    std::lock_guard<std::mutex> lk(m_pendingLock);
    if (rec.type == LESSONFILE_CMD_PLAY || rec.type == LESSONFILE_CMD_STOP) {
        // One playback at a time: a new play or a stop ends the one before
        // without a reply.
        for (auto it = m_pending.begin(); it != m_pending.end();)
            it = it->type == LESSONFILE_CMD_PLAY ? m_pending.erase(it) : it + 1;
    }
    // Other commands, such as stop, await no reply. Ids start at 1, which leaves 0 free to mean
    // that nothing was recorded.
    if (rec.type != LESSONFILE_CMD_PLAY && !IsEdit(rec.type)) return 0;
    const uint64_t id = m_nextPending++;
    // strnlen keeps the read inside the field. For a play the text is empty, since BuildPlay
    // leaves path2 zeroed.
    m_pending.push_back(Pending{id, rec.type, std::string(rec.path2, strnlen(rec.path2, sizeof(rec.path2)))});
    return id;
}

void CLessonFileServiceControl::DropPending(uint64_t id) {
    std::lock_guard<std::mutex> lk(m_pendingLock);
    // Finding nothing is fine: the receive thread may already have taken the entry out.
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
        if (it->id == id) {
            m_pending.erase(it);
            return;
        }
}

void CLessonFileServiceControl::OnReplyRecord(const LessonFileReplyEvent& ev) {
    int32_t type;
    if (ev.message == WM_LESSONFILE_PLAY_REPLY)
        type = LESSONFILE_CMD_PLAY;
    else if (ev.message == WM_LESSONFILE_EDIT_REPLY)
        type = static_cast<int32_t>(ev.wParam & 0xFFFF);
    else
        return;
    std::lock_guard<std::mutex> lk(m_pendingLock);
    // Edits are answered in order; the destination tells them apart when
    // the service skipped one.
    auto match = m_pending.end();
    // With cuts to a.mp3 and b.mp3 waiting, a reply for b.mp3 removes the second and leaves the
    // first. A reply whose destination fits neither removes the oldest entry of its type.
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->type != type) continue;
        if (type == LESSONFILE_CMD_PLAY || it->dst == ev.text) {
            match = it;
            break;
        }
        if (match == m_pending.end()) match = it;
    }
    if (match != m_pending.end()) m_pending.erase(match);
}

void CLessonFileServiceControl::FailPending() {
    std::vector<Pending> lost;
    {
        std::lock_guard<std::mutex> lk(m_pendingLock);
        // Taken out in one step so that Deliver runs without m_pendingLock, and each request is
        // failed at most once.
        lost.swap(m_pending);
    }
    for (const Pending& p : lost) {
        KRLOG(kModule, 6, "link ended before the reply to command %d (%s)\n", p.type, p.dst.c_str());
        LessonFileReplyEvent ev;
        if (p.type == LESSONFILE_CMD_PLAY) {
            ev.message = WM_LESSONFILE_PLAY_REPLY;
            ev.wParam = 0;
            ev.text = kServiceEnded;
        } else {
            ev.message = WM_LESSONFILE_EDIT_REPLY;
            ev.wParam = p.type & 0xFFFF;  // result 0
            ev.text = p.dst;
        }
        Deliver(std::move(ev));
    }
}

void CLessonFileServiceControl::Deliver(LessonFileReplyEvent&& ev) {
    std::shared_ptr<IKRReportReceiver> receiver;
    bool hasReceiver;
    {
        std::lock_guard<std::mutex> lk(m_configLock);
        hasReceiver = m_hasReceiver;
        // Locking the weak pointer keeps the receiver alive through OnReport, which then runs
        // outside m_configLock and may itself call SetReceiver.
        receiver = m_receiver.lock();
    }
    if (hasReceiver) {
        // A receiver that was set but is gone means the reply is dropped; it does not go to the
        // main window instead.
        if (receiver) receiver->OnReport(std::make_unique<ReplyReport>(std::move(ev)));
        return;
    }
    if (ev.pack) {
        // Ownership goes with the message, together with the function that frees it. Only when
        // posting fails is the packet still ours to free; the text below follows the same rule.
        KRMsgPack* p = ev.pack.release();
        if (!PostMainWndMessage(ev.message, 0, reinterpret_cast<LPARAM>(p), &FreePackLParam)) FreePack(p);
        return;
    }
    char* text = krgui::NewHeapText(ev.text.c_str());
    if (!PostMainWndMessage(ev.message, static_cast<WPARAM>(ev.wParam), reinterpret_cast<LPARAM>(text),
                            &krgui::FreeHeapText))
        krgui::FreeHeapText(reinterpret_cast<LPARAM>(text));
}

int CLessonFileServiceControl::Send(const LessonFileCommand& rec) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (!ConnectLocked()) {
        KRLOG(kModule, 6, "Init filed\n");
        return 0;
    }
    // Waiting before it goes out: the reply may come before send returns.
    const uint64_t pending = AddPending(rec);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&rec);
    size_t left = sizeof(rec);
    while (left) {
        // The kernel may take only part of the record, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the program.
        const ssize_t n = send(m_fd, p, left, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The caller learns of this one from the result.
        if (pending) DropPending(pending);
        // Part of the record may already be out, so this stream cannot carry another one. The next
        // request finds the flag down and builds a new link.
        m_connected = false;
        return 0;
    }
    return 1;
}

int CLessonFileServiceControl::PlayEduFile(int param, const char* path) {
    if (!path) {
        KRLOG(kModule, 6, "PlayEduFile file name is NULL");
        return 0;
    }
    LessonFileCommand rec;
    if (!BuildPlay(param, path, &rec)) {
        KRLOG(kModule, 6, "PlayEduFile path too long: %zu bytes\n", std::strlen(path));
        return 0;
    }
    // A result of 1 says only that the command was sent; how the playback went arrives later as a
    // reply event.
    return Send(rec);
}

int CLessonFileServiceControl::StopEduFile() {
    LessonFileCommand rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.type = LESSONFILE_CMD_STOP;
    return Send(rec);
}

int CLessonFileServiceControl::CutEduFile(int start, int end, const char* srcPath, const char* dstPath) {
    LessonFileCommand rec;
    // An empty range counts as an error as well: start 10 with end 10 is refused before anything
    // is sent.
    if (!srcPath || !dstPath || start >= end) {
        KRLOG(kModule, 6, "start:%d End:%d Src:0x%x Des:0x%x", start, end, Hex(srcPath), Hex(dstPath));
        return 0;
    }
    if (!BuildCut(start, end, srcPath, dstPath, &rec)) {
        KRLOG(kModule, 6, "CutEduFile path too long\n");
        return 0;
    }
    return Send(rec);
}

int CLessonFileServiceControl::MergeEduFile(const char* folder, const char* parts, const char* dstPath,
                                            int secondForm) {
    LessonFileCommand rec;
    if (!folder || !parts || !dstPath) {
        KRLOG(kModule, 6, "SrcPath:0x%x SrcMerge:0x%x Des:0x%x", Hex(folder), Hex(parts), Hex(dstPath));
        return 0;
    }
    if (!BuildMerge(folder, parts, dstPath, secondForm, &rec)) {
        KRLOG(kModule, 6, "MergeEduFile path too long\n");
        return 0;
    }
    return Send(rec);
}
