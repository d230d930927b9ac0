#pragma once
// Manual-reset event that every successful wait consumes: a wake-up signal
// for one waiter. Posts that arrive while nobody waits collapse into one.

#include <condition_variable>
#include <memory>
#include <mutex>

class CKREvent {
public:
    CKREvent();
    virtual ~CKREvent();
    CKREvent(const CKREvent&) = delete;
    CKREvent& operator=(const CKREvent&) = delete;

    int create();  // 1 on success
    void close();  // forgets the event; waiters are released with 0
    void reset();
    void post();                    // nothing without create()
    int wait();                     // 1 when signalled; the signal is consumed
    int waittime(unsigned int ms);  // 1 when signalled, 0 on time-out; consumed either way
    bool IsCreated() const;

private:
    struct State {
        std::mutex mtx;
        std::condition_variable cv;
        bool signalled = false;
        bool closed = false;
    };
    std::shared_ptr<State> Load() const;

    // Guards m_state itself: close() may run while another thread waits.
    mutable std::mutex m_ptrLock;
    std::shared_ptr<State> m_state;
};

// Heap critical section: recursive for its owner, like the Windows one.
struct KRCriticalSection;
KRCriticalSection* NewCriticalSection();
void FreeCriticalSection(KRCriticalSection* cs);
void EnterKRCriticalSection(KRCriticalSection* cs);
// True when taken within `ms` milliseconds.
bool TryEnterKRCriticalSection(KRCriticalSection* cs, unsigned int ms);
void LeaveKRCriticalSection(KRCriticalSection* cs);

class CKRAutoLock {
public:
    explicit CKRAutoLock(KRCriticalSection* cs);
    virtual ~CKRAutoLock();
    CKRAutoLock(const CKRAutoLock&) = delete;
    CKRAutoLock& operator=(const CKRAutoLock&) = delete;

private:
    KRCriticalSection* m_cs;
};

class CKRMutex {
public:
    CKRMutex();
    virtual ~CKRMutex();
    CKRMutex(const CKRMutex&) = delete;
    CKRMutex& operator=(const CKRMutex&) = delete;
    bool Lock();
    bool Unlock();
    KRCriticalSection* Section() const { return m_cs; }

private:
    KRCriticalSection* m_cs;
};
