#include "KREvent.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "KRLog.h"

struct KRCriticalSection {
    std::recursive_mutex mtx;
};

CKREvent::CKREvent() = default;
CKREvent::~CKREvent() {
    close();
}

std::shared_ptr<CKREvent::State> CKREvent::Load() const {
    std::lock_guard<std::mutex> g(m_ptrLock);
    return m_state;
}

int CKREvent::create() {
    std::lock_guard<std::mutex> g(m_ptrLock);
    if (m_state) return 1;
    m_state = std::make_shared<State>();
    return 1;
}

void CKREvent::close() {
    std::shared_ptr<State> st;
    {
        std::lock_guard<std::mutex> g(m_ptrLock);
        st = std::move(m_state);
    }
    if (!st) return;
    std::lock_guard<std::mutex> lk(st->mtx);
    st->closed = true;
    st->cv.notify_all();
}

bool CKREvent::IsCreated() const {
    return Load() != nullptr;
}

void CKREvent::reset() {
    auto st = Load();
    if (!st) return;
    std::lock_guard<std::mutex> lk(st->mtx);
    st->signalled = false;
}

void CKREvent::post() {
    auto st = Load();
    if (!st) return;
    {
        std::lock_guard<std::mutex> lk(st->mtx);
        st->signalled = true;
    }
    // Notified after the mutex is let go, so that a woken waiter does not
    // block on it at once; `st` keeps the state alive meanwhile.
    st->cv.notify_all();
}

int CKREvent::wait() {
    auto st = Load();
    if (!st) return 0;
    std::unique_lock<std::mutex> lk(st->mtx);
    st->cv.wait(lk, [&] { return st->signalled || st->closed; });
    // Consumed under the mutex, so a post after this point is never lost.
    const bool got = st->signalled;
    st->signalled = false;
    return got ? 1 : 0;
}

int CKREvent::waittime(unsigned int ms) {
    auto st = Load();
    if (!st) return 0;
    std::unique_lock<std::mutex> lk(st->mtx);
    st->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return st->signalled || st->closed; });
    const bool got = st->signalled;
    st->signalled = false;
    const bool failed = !got && st->closed;
    lk.unlock();
    // Neither signalled nor timed out: the event was closed under the waiter.
    if (failed) KRLOG("KREvent", 8, "KREvent waittime ret:%d!\n", -1);
    return got ? 1 : 0;
}

KRCriticalSection* NewCriticalSection() {
    return new KRCriticalSection;
}

void FreeCriticalSection(KRCriticalSection* cs) {
    if (!cs) return;
    cs->mtx.lock();  // wait for a current holder
    cs->mtx.unlock();
    delete cs;
}

void EnterKRCriticalSection(KRCriticalSection* cs) {
    if (cs) cs->mtx.lock();
}
bool TryEnterKRCriticalSection(KRCriticalSection* cs, unsigned int ms) {
    // Polled: the thread sanitizer does not follow a timed lock.
    if (!cs) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (cs->mtx.try_lock()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}
void LeaveKRCriticalSection(KRCriticalSection* cs) {
    if (cs) cs->mtx.unlock();
}

CKRAutoLock::CKRAutoLock(KRCriticalSection* cs) : m_cs(cs) {
    EnterKRCriticalSection(m_cs);
}
CKRAutoLock::~CKRAutoLock() {
    LeaveKRCriticalSection(m_cs);
}

CKRMutex::CKRMutex() : m_cs(NewCriticalSection()) {}
CKRMutex::~CKRMutex() {
    FreeCriticalSection(m_cs);
}
bool CKRMutex::Lock() {
    if (!m_cs) return false;
    m_cs->mtx.lock();
    return true;
}
bool CKRMutex::Unlock() {
    if (!m_cs) return false;
    m_cs->mtx.unlock();
    return true;
}
