#pragma once
// Where a blocking web request runs when it is asked for on a thread that
// must keep responding (the GUI thread). The window layer installs a waiter
// that runs the request on a worker while that thread goes on; without one
// (a program without windows, a worker) a request runs where it is asked.

#include <functional>

class CHttpJsonReader;

class CKRNetWaiter {
public:
    virtual ~CKRNetWaiter() = default;
    // True when the calling thread must not wait on the network.
    virtual bool MustNotBlock() const = 0;
    // Runs `work` away from the calling thread with a reader of its own made
    // from `reader`, and returns when it is done or cancelled. False when
    // cancelled; what `work` wrote is then incomplete.
    virtual bool Run(CHttpJsonReader& reader, const std::function<void(CHttpJsonReader&)>& work) = 0;
};

// Installs the process's waiter (null: none). Set once at start-up, before
// any worker runs requests.
void KRNetSetWaiter(CKRNetWaiter* waiter);
// The waiter when the calling thread must not block, else null.
CKRNetWaiter* KRNetWaiterForThisThread();
