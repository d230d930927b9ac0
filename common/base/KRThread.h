#pragma once
// One worker thread with user data and a close callback. Stopping is
// cooperative: the close callback must make the routine return, and Close
// joins the thread whatever it takes; no thread is ever left running on
// its own.

#include <atomic>
#include <mutex>
#include <thread>

#include "KREvent.h"

typedef int (*KRThreadRoutine)(void* user);
typedef int (*KRThreadRoutineParam)(void* user, void* param);
typedef void (*KRThreadCloseCallback)(void* user);

class CKRThread {
public:
    enum { STATUS_NEW = 0, STATUS_RUNNING = 1, STATUS_CLOSED = 3 };

    explicit CKRThread(const char* name = nullptr);
    // Joins a thread still running (its owner forgot Close).
    virtual ~CKRThread();
    CKRThread(const CKRThread&) = delete;
    CKRThread& operator=(const CKRThread&) = delete;

    int Start(KRThreadRoutine routine, KRThreadCloseCallback close, void* user);
    int StartWithParam(KRThreadRoutineParam routine, KRThreadCloseCallback close, void* user, void* param);
    // Any thread, any number of times, concurrently: a second caller waits
    // for the first. On the worker's own thread it only signals; the
    // owner's later Close joins.
    int Close();
    void SetShortName(const char* name);

    int GetStatus() const;
    bool IsActive() const;
    // True on the thread this object runs.
    bool IsCurrent() const;
    const char* GetName() const { return m_name; }

    // Stop timing: after polls x interval without the routine returning,
    // Close logs the forced-close line and goes on waiting for it. The
    // defaults are the system's (8 x 200 ms); tests may scale them down.
    static void SetCloseTiming(int polls, int intervalMs);

private:
    int StartImpl(KRThreadRoutine r, KRThreadRoutineParam rp, KRThreadCloseCallback close, void* user,
                  void* param);
    void Entry();

    // Held by Start and by Close from other threads for their whole run.
    std::mutex m_ctl;
    // Written by Start before the thread exists and cleared by Close after
    // the join: the worker reads them without a lock.
    KRThreadRoutine m_routine = nullptr;
    KRThreadRoutineParam m_routineParam = nullptr;
    KRThreadCloseCallback m_close = nullptr;
    void* m_user = nullptr;
    void* m_param = nullptr;
    std::atomic<int> m_status{STATUS_NEW};
    std::atomic<bool> m_started{false};  // a thread exists that is not joined yet
    CKREvent m_endEvent;
    std::thread m_th;
    char m_name[16] = {0};
};

// Called by a base class's destructor with whether its worker was stopped.
// A derived class that forgot Close()/Stop() would race its own teardown:
// debug and test builds stop right there, release builds log it.
void KRCheckWorkerStopped(bool stopped, const char* what);

// Called where state belongs to one thread, with whether the caller is on
// it. Debug and test builds stop at the first misuse; release builds log it.
void KRCheckOwnThread(bool onOwnThread, const char* what);
