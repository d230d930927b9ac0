#pragma once
// Web requests asked for on the GUI thread run on a worker while the GUI
// thread waits in a nested event loop that keeps painting and taking input.
// The worker gets a reader of its own on the same server, so a request that
// an event of the wait starts never shares a handle with it. A cancel (the
// user closed the waiting window, the program ends) ends the wait at once:
// the worker's transfer is woken and the worker joined before Run returns.
// Workers post, they never wait on the GUI thread.
//
// A scope groups the waits of one action (a log-in, a room entry): once
// cancelled, the action's later requests fail at once instead of waiting
// again.

#include <functional>
#include <memory>

class CHttpJsonReader;
class CKRNetCancel;

class CWebWait {
public:
    // Makes the web reader hand its requests of the GUI thread to Run
    // (KRNetWait.h). The application object does it at construction.
    static void Install();

    // True on the application object's thread while the application exists.
    static bool OnGuiThread();

    // Runs `work` with a reader. On the GUI thread: on a worker, with a copy
    // of `reader` that the cancel reaches, while the GUI thread waits. On any
    // other thread: at once with `reader` itself. False when the wait was
    // cancelled; what `work` wrote is then incomplete.
    static bool Run(CHttpJsonReader& reader, const std::function<void(CHttpJsonReader&)>& work);
    // The same for other network work (a file download): `work` watches the
    // cancel and ends soon once it is set. Elsewhere than on the GUI thread
    // `work` runs at once with a cancel no one sets.
    static bool RunWork(const std::function<void(const CKRNetCancel& cancel)>& work);

    // GUI thread. Cancels every running wait and every open scope.
    static void CancelAll();
    // GUI thread. The number of waits running now (nested ones count each).
    static int Running();

private:
    // GUI thread: `work` on a worker, the nested loop until it ends or
    // `cancel` is set, then the join.
    static bool Wait(const std::shared_ptr<CKRNetCancel>& cancel, const std::function<void()>& work);
};

class CWebWaitScope {
public:
    CWebWaitScope();
    ~CWebWaitScope();
    CWebWaitScope(const CWebWaitScope&) = delete;
    CWebWaitScope& operator=(const CWebWaitScope&) = delete;

    bool Cancelled() const;

private:
    std::shared_ptr<CKRNetCancel> m_cancel;
};
