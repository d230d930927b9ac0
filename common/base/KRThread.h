#pragma once
// One worker thread with user data and a close callback. Stopping is
// cooperative: the close callback must make the routine return.

#include <atomic>
#include <memory>
#include <thread>

#include "KREvent.h"

typedef int (*KRThreadRoutine)(void* user);
typedef int (*KRThreadRoutineParam)(void* user, void* param);
typedef void (*KRThreadCloseCallback)(void* user);

class CKRThread {
public:
    enum { STATUS_NEW = 0, STATUS_RUNNING = 1, STATUS_CLOSED = 3 };

    explicit CKRThread(const char* name = nullptr);
    virtual ~CKRThread();
    CKRThread(const CKRThread&) = delete;
    CKRThread& operator=(const CKRThread&) = delete;

    int Start(KRThreadRoutine routine, KRThreadCloseCallback close, void* user);
    int StartWithParam(KRThreadRoutineParam routine, KRThreadCloseCallback close, void* user, void* param);
    int Close();
    void SetShortName(const char* name);

    int GetStatus() const;
    bool IsActive() const;
    const char* GetName() const { return m_name; }

    // Stop timing: polls x interval before giving up on the join. The
    // defaults are the system's (8 x 200 ms); tests may scale them down.
    static void SetCloseTiming(int polls, int intervalMs);

private:
    struct Shared {
        KRThreadRoutine routine = nullptr;
        KRThreadRoutineParam routineParam = nullptr;
        void* user = nullptr;
        void* param = nullptr;
        std::atomic<int> status{STATUS_NEW};
        CKREvent endEvent;
    };
    int StartImpl(KRThreadRoutine r, KRThreadRoutineParam rp, KRThreadCloseCallback close, void* user,
                  void* param);
    static void Entry(std::shared_ptr<Shared> sh);

    std::shared_ptr<Shared> m_shared;
    KRThreadCloseCallback m_close = nullptr;
    std::thread m_th;
    char m_name[16] = {0};
};
