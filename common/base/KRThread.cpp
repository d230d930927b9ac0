#include "KRThread.h"
#include "KRThreadSafety.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "KRLog.h"

namespace {
std::atomic<int> g_closePolls{8};
std::atomic<int> g_closeIntervalMs{200};
thread_local const CKRThread* t_current = nullptr;

// The fatal-signal handler runs on an alternate stack, so that a stack
// overflow still gets its log line. Each thread needs its own; one set up
// already (a sanitizer's) is left alone.
class AltStack {
public:
    AltStack() {
        stack_t cur{};
        if (sigaltstack(nullptr, &cur) != 0 || !(cur.ss_flags & SS_DISABLE)) return;
        m_mem.resize(kSize);
        stack_t ss{};
        ss.ss_sp = m_mem.data();
        ss.ss_size = m_mem.size();
        if (sigaltstack(&ss, nullptr) != 0) m_mem.clear();
    }
    ~AltStack() {
        if (m_mem.empty()) return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
    }

private:
    static constexpr size_t kSize = 64 * 1024;
    std::vector<char> m_mem;
};
}  // namespace

void CKRThread::SetCloseTiming(int polls, int intervalMs) {
    g_closePolls = polls;
    g_closeIntervalMs = intervalMs;
}

CKRThread::CKRThread(const char* name) {
    m_endEvent.create();
    if (name) std::strncpy(m_name, name, sizeof(m_name) - 1);
}

CKRThread::~CKRThread() {
    if (IsCurrent()) {
        // Destroyed by its own routine: the entry would run on freed memory.
        KRLOG("CKRThread", 7, "thread object %s destroyed by its own thread!\n", m_name);
        std::abort();
    }
    std::lock_guard<std::mutex> g(m_ctl);
    if (m_th.joinable()) m_th.join();
}

void CKRThread::SetShortName(const char* name) {
    std::memset(m_name, 0, sizeof(m_name));
    if (name) std::strncpy(m_name, name, 7);
}

int CKRThread::GetStatus() const {
    return m_status.load();
}

// Started and not yet returned (the entry may not have set status 1 yet).
bool CKRThread::IsActive() const {
    return m_started && m_status != STATUS_CLOSED;
}

bool CKRThread::IsCurrent() const {
    return t_current == this;
}

int CKRThread::Start(KRThreadRoutine routine, KRThreadCloseCallback close, void* user) {
    std::lock_guard<std::mutex> g(m_ctl);
    if (!routine || !close || IsActive() || m_routineParam) {
        KRLOG("CKRThread", 7, "CreateThread failed, status:%d!\n", IsActive() ? 1 : m_status.load());
        return 0;
    }
    return StartImpl(routine, nullptr, close, user, nullptr);
}

int CKRThread::StartWithParam(KRThreadRoutineParam routine, KRThreadCloseCallback close, void* user,
                              void* param) {
    std::lock_guard<std::mutex> g(m_ctl);
    if (!routine || !close || IsActive() || m_routine) {
        KRLOG("CKRThread", 7, "CreateThread failed, status:%d!\n", IsActive() ? 1 : m_status.load());
        return 0;
    }
    return StartImpl(nullptr, routine, close, user, param);
}

// Caller holds m_ctl.
int CKRThread::StartImpl(KRThreadRoutine r, KRThreadRoutineParam rp, KRThreadCloseCallback close, void* user,
                         void* param) {
    if (m_th.joinable()) m_th.join();  // a previous run that returned but was never closed
    m_endEvent.reset();
    m_routine = r;
    m_routineParam = rp;
    m_close = close;
    m_user = user;
    m_param = param;
    m_status = STATUS_NEW;
    m_started = true;
    try {
        m_th = std::thread(&CKRThread::Entry, this);
    } catch (...) {
        m_started = false;
        m_routine = nullptr;
        m_routineParam = nullptr;
        m_close = nullptr;
        m_user = m_param = nullptr;
        KRLOG("CKRThread", 7, "CreateThread failed!\n");
        return 0;
    }
    if (m_name[0]) pthread_setname_np(m_th.native_handle(), m_name);
    return 1;
}

void CKRThread::Entry() {
    t_current = this;
    AltStack alt;
    m_status = STATUS_RUNNING;
    if (m_routineParam)
        m_routineParam(m_user, m_param);
    else if (m_routine)
        m_routine(m_user);
    m_status = STATUS_CLOSED;
    m_endEvent.post();
    t_current = nullptr;
}

int CKRThread::Close() {
    if (IsCurrent()) {
        // A thread never joins itself: signal, and the owner joins later.
        if (m_close) m_close(m_user);
        return 1;
    }
    std::lock_guard<std::mutex> g(m_ctl);
    if (m_th.joinable()) {
        if (m_close) m_close(m_user);
        // The status may still read 0 right after start: the entry sets 1.
        const int polls = g_closePolls.load();
        const int interval = g_closeIntervalMs.load();
        for (int i = 0; i < polls && m_status != STATUS_CLOSED; ++i)
            m_endEvent.waittime(static_cast<unsigned>(interval));
        if (m_status != STATUS_CLOSED) {
            // No forced kill: say so and wait for the routine, which still
            // uses its owner's data.
            KRLOG("CKRThread", 7, "Thread force close is call,force the running thread out! (%s)\n",
                  m_name[0] ? m_name : "unnamed");
        }
        m_th.join();
        m_endEvent.reset();
    }
    m_started = false;
    m_routine = nullptr;
    m_routineParam = nullptr;
    m_close = nullptr;
    m_user = m_param = nullptr;
    m_status = STATUS_CLOSED;
    return 1;
}

void KRCheckWorkerStopped(bool stopped, const char* what) {
    if (stopped) return;
    KRLOG("CKRThread", 7, "%s destroyed while its worker still runs: Close()/Stop() missing!\n",
          what ? what : "object");
#if KR_STRICT_THREADS
    std::abort();
#endif
}

void KRCheckOwnThread(bool onOwnThread, const char* what) {
    if (onOwnThread) return;
    KRLOG("CKRThread", 7, "%s used from a thread that does not own it!\n", what ? what : "object");
#if KR_STRICT_THREADS
    std::abort();
#endif
}

void KRThreadChecker::Fail(const char* what) {
    KRCheckOwnThread(false, what);
}
