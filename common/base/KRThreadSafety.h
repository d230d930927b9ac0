#pragma once
// Lock annotations that clang checks at compile time (-Wthread-safety):
// which mutex guards which field, and which lock a function needs. They
// expand to nothing under other compilers. Also a cheap check for state
// that one thread owns.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define KR_TSA(x) __attribute__((x))
#else
#define KR_TSA(x)
#endif

#define KR_CAPABILITY(x) KR_TSA(capability(x))
#define KR_SCOPED_CAPABILITY KR_TSA(scoped_lockable)
#define KR_GUARDED_BY(x) KR_TSA(guarded_by(x))
#define KR_PT_GUARDED_BY(x) KR_TSA(pt_guarded_by(x))
#define KR_REQUIRES(...) KR_TSA(requires_capability(__VA_ARGS__))
#define KR_EXCLUDES(...) KR_TSA(locks_excluded(__VA_ARGS__))
#define KR_ACQUIRE(...) KR_TSA(acquire_capability(__VA_ARGS__))
#define KR_RELEASE(...) KR_TSA(release_capability(__VA_ARGS__))
#define KR_TRY_ACQUIRE(...) KR_TSA(try_acquire_capability(__VA_ARGS__))
// For code that runs while no other thread can reach the object (creation,
// teardown after the workers are joined).
#define KR_NO_THREAD_SAFETY_ANALYSIS KR_TSA(no_thread_safety_analysis)

// std::mutex that the analysis knows.
class KR_CAPABILITY("mutex") KRMutex {
public:
    void lock() KR_ACQUIRE() { m_m.lock(); }
    void unlock() KR_RELEASE() { m_m.unlock(); }
    bool try_lock() KR_TRY_ACQUIRE(true) { return m_m.try_lock(); }
    // For condition variables (KRUniqueLock).
    std::mutex& native() { return m_m; }

private:
    std::mutex m_m;
};

// For a lock held across calls into virtual handlers that may take it again.
class KR_CAPABILITY("mutex") KRRecursiveMutex {
public:
    void lock() KR_ACQUIRE() { m_m.lock(); }
    void unlock() KR_RELEASE() { m_m.unlock(); }
    bool try_lock() KR_TRY_ACQUIRE(true) { return m_m.try_lock(); }

private:
    std::recursive_mutex m_m;
};

template <class M>
class KR_SCOPED_CAPABILITY KRLockGuard {
public:
    explicit KRLockGuard(M& m) KR_ACQUIRE(m) : m_m(m) { m_m.lock(); }
    ~KRLockGuard() KR_RELEASE() { m_m.unlock(); }
    KRLockGuard(const KRLockGuard&) = delete;
    KRLockGuard& operator=(const KRLockGuard&) = delete;

private:
    M& m_m;
};

// A held KRMutex that a condition variable can wait on.
class KR_SCOPED_CAPABILITY KRUniqueLock {
public:
    explicit KRUniqueLock(KRMutex& m) KR_ACQUIRE(m) : m_l(m.native()) {}
    ~KRUniqueLock() KR_RELEASE() {}
    KRUniqueLock(const KRUniqueLock&) = delete;
    KRUniqueLock& operator=(const KRUniqueLock&) = delete;
    // Waits release and retake the mutex; it is held again on return.
    std::unique_lock<std::mutex>& get() { return m_l; }

private:
    std::unique_lock<std::mutex> m_l;
};

// State that only one thread may touch: the first Check binds the calling
// thread (or Bind does, explicitly); a later Check on another thread logs
// and, in debug and test builds, aborts. Costs one atomic load per call.
class KRThreadChecker {
public:
    void Bind() { m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    void Unbind() { m_owner.store(std::thread::id(), std::memory_order_relaxed); }
    void Check(const char* what) {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id owner = m_owner.load(std::memory_order_relaxed);
        if (owner == self) return;
        if (owner == std::thread::id() &&
            m_owner.compare_exchange_strong(owner, self, std::memory_order_relaxed))
            return;
        Fail(what);
    }

private:
    static void Fail(const char* what);
    std::atomic<std::thread::id> m_owner{};
};
