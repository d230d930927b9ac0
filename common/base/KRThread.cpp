#include "KRThread.h"

#include <pthread.h>

#include <cstring>

#include "KRLog.h"

namespace {
std::atomic<int> g_closePolls{8};
std::atomic<int> g_closeIntervalMs{200};
}  // namespace

void CKRThread::SetCloseTiming(int polls, int intervalMs) {
    g_closePolls = polls;
    g_closeIntervalMs = intervalMs;
}

CKRThread::CKRThread(const char* name) : m_shared(std::make_shared<Shared>()) {
    m_shared->endEvent.create();
    if (name) {
        std::strncpy(m_name, name, sizeof(m_name) - 1);
    }
}

CKRThread::~CKRThread() {
    // Does not stop a running thread; a thread left running keeps its
    // shared state alive on its own.
    if (m_th.joinable()) m_th.detach();
}

void CKRThread::SetShortName(const char* name) {
    std::memset(m_name, 0, sizeof(m_name));
    if (name) std::strncpy(m_name, name, 7);
}

int CKRThread::GetStatus() const {
    return m_shared->status.load();
}

// Started and not yet returned (the entry may not have set status 1 yet).
bool CKRThread::IsActive() const {
    return m_th.joinable() && m_shared->status != STATUS_CLOSED;
}

int CKRThread::Start(KRThreadRoutine routine, KRThreadCloseCallback close, void* user) {
    if (!routine || !close || IsActive() || m_shared->routineParam) {
        KRLOG("CKRThread", 7, "CreateThread failed, status:%d!\n", IsActive() ? 1 : m_shared->status.load());
        return 0;
    }
    return StartImpl(routine, nullptr, close, user, nullptr);
}

int CKRThread::StartWithParam(KRThreadRoutineParam routine, KRThreadCloseCallback close, void* user,
                              void* param) {
    if (!routine || !close || IsActive() || m_shared->routine) {
        KRLOG("CKRThread", 7, "CreateThread failed, status:%d!\n", IsActive() ? 1 : m_shared->status.load());
        return 0;
    }
    return StartImpl(nullptr, routine, close, user, param);
}

int CKRThread::StartImpl(KRThreadRoutine r, KRThreadRoutineParam rp, KRThreadCloseCallback close, void* user,
                         void* param) {
    if (m_th.joinable()) {
        // A previous run that returned but was never closed.
        m_th.join();
    }
    // A fresh shared block per run: a detached earlier run may still hold the old one.
    auto sh = std::make_shared<Shared>();
    sh->endEvent.create();
    sh->routine = r;
    sh->routineParam = rp;
    sh->user = user;
    sh->param = param;
    m_close = close;
    try {
        m_th = std::thread(&CKRThread::Entry, sh);
    } catch (...) {
        m_close = nullptr;
        KRLOG("CKRThread", 7, "CreateThread failed!\n");
        return 0;
    }
    m_shared = std::move(sh);
    if (m_name[0]) pthread_setname_np(m_th.native_handle(), m_name);
    return 1;
}

void CKRThread::Entry(std::shared_ptr<Shared> sh) {
    sh->status = STATUS_RUNNING;
    if (sh->routineParam)
        sh->routineParam(sh->user, sh->param);
    else if (sh->routine)
        sh->routine(sh->user);
    sh->status = STATUS_CLOSED;
    sh->endEvent.post();
}

int CKRThread::Close() {
    auto sh = m_shared;
    const bool hasThread = m_th.joinable();
    if (hasThread && m_close) m_close(sh->user);

    if (hasThread) {
        // The status may still read 0 right after start: the entry sets 1.
        const int polls = g_closePolls.load();
        const int interval = g_closeIntervalMs.load();
        for (int i = 0; i < polls && sh->status != STATUS_CLOSED; ++i) {
            sh->endEvent.waittime(static_cast<unsigned>(interval));
        }
        if (sh->status == STATUS_CLOSED) {
            m_th.join();
            sh->endEvent.waittime(10);
        } else {
            // No safe forced kill: leave the routine running on its own
            // state and forget it.
            KRLOG("CKRThread", 7, "Thread force close is call,force the running thread out!\n");
            m_th.detach();
        }
    }
    m_close = nullptr;
    auto fresh = std::make_shared<Shared>();
    fresh->endEvent.create();
    fresh->status = STATUS_CLOSED;
    m_shared = std::move(fresh);
    return 1;
}
