#pragma once
// One running instance per user: an flock on "<name>.lock" in the runtime
// folder, held for the process's life with the holder's pid in it, and a
// local socket "<name>.sock" beside it (owner only) on which the holder
// listens. A second start asks the holder over the socket to bring its
// window to the front and ends. A holder that does not answer is taken as
// hung: only the pid in the lock file is ended, and only when it is this
// user's process running this program's executable. A dead holder's lock
// is released by the kernel. GUI thread; the holder answers on a thread of
// its own, so a busy GUI thread never makes it look hung, and the raise
// request is queued for the GUI thread.

#include <functional>
#include <memory>
#include <string>
#include <thread>

class QObject;

class CKRSingleInstance {
public:
    enum Result {
        kTaken,           // this process holds the lock now
        kHandedOver,      // the running instance was asked to come forward
        kUpdaterRunning,  // the program folder's updater holds the lock
        kFailed,          // the lock could not be taken
    };

    // `name` without extension ("Pellmark_vnEduStage").
    explicit CKRSingleInstance(const std::string& name);
    ~CKRSingleInstance();
    CKRSingleInstance(const CKRSingleInstance&) = delete;
    CKRSingleInstance& operator=(const CKRSingleInstance&) = delete;

    // Takes the lock or hands the start over. `onRaise` runs on the GUI
    // thread (queued) when a later start asks this holder to come forward; a
    // holder
    // has `answerWaitMs` to answer before it is taken as hung. `updaterPath`
    // is the updater's executable, whose hold means an update is running.
    Result Acquire(std::function<void()> onRaise, int answerWaitMs, const std::string& updaterPath);
    // Stops listening and lets the lock go.
    void Release();
    bool Held() const { return m_lockFd >= 0; }
    // The pid of the hung holder this start ended, 0 when none.
    int EndedHolder() const { return m_endedPid; }

    std::string LockPath() const;
    std::string SocketPath() const;

private:
    bool TryLock();
    int ReadHolderPid() const;
    // Asks the holder to come forward; true when it answered in time.
    bool AskHolder(int waitMs) const;
    bool Listen();
    // The answer thread: serves the socket until the wake pipe is written.
    void AnswerLoop();
    void Answer(int fd);

    std::string m_name;
    int m_lockFd = -1;
    int m_listenFd = -1;
    int m_wake[2] = {-1, -1};  // the answer thread's stop
    int m_endedPid = 0;
    // Raise requests are posted to it; those still queued go with it.
    std::unique_ptr<QObject> m_context;
    std::thread m_answer;
    std::function<void()> m_onRaise;  // set before the thread starts
};
