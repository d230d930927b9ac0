#pragma once
// Root of the objects that own a worker thread: message queues and the
// socket data threads. Holds no data.

class CKRThreadObject {
public:
    virtual ~CKRThreadObject() = default;
    // True once the worker has returned.
    virtual bool IsThreadOver() = 0;
    virtual void Stop() = 0;
};
