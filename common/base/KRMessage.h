#pragma once
// Message queues with one worker thread each. Any thread posts; the worker
// calls OnMessage for each message in order and frees it afterwards.
//
// CKRMessage: copies of KRMsgPack records in four bounded queues by the
// pack's priority (0 served first); a full queue refuses the new pack.
// CKRMessage2: length-prefixed byte blocks in a bounded queue that drops
// its oldest block to make room.
//
// A derived class calls Stop in its own destructor: the worker must not
// reach OnMessage once the derived part is gone.

#include <atomic>

#include "KREvent.h"
#include "KRMsgPack.h"
#include "KRRingQueue.h"
#include "KRThread.h"
#include "KRThreadObject.h"
#include "KRThreadSafety.h"

#define KR_MSG_NAME_LEN 32
#define KR_MSG_QUEUE_COUNT 4

// What both queue kinds share: the name, the worker thread, its wake-up
// event, the queue lock and the closed/over flags.
class CKRMsgWorker : public CKRThreadObject {
public:
    CKRMsgWorker(const CKRMsgWorker&) = delete;
    CKRMsgWorker& operator=(const CKRMsgWorker&) = delete;

    bool IsThreadOver() override;
    bool HasName(const char* name) const;
    const char* GetName() const { return m_name; }

protected:
    CKRMsgWorker(const char* name, bool closed);
    // The derived destructor has stopped the worker and freed its queues.
    ~CKRMsgWorker() override;
    // Marks the queue open and starts the worker; on failure logs, marks it
    // closed again and returns false (the caller frees its queues).
    bool StartWorker(int (*proc)(void*), void (*close)(void*), void* user);

    char m_name[KR_MSG_NAME_LEN] = {0};
    CKRThread m_thread;
    CKREvent m_event;
    KRMutex m_lockQueue;  // the queues and their pointers
    std::atomic<bool> m_bClosed;
    std::atomic<bool> m_bThreadOver{false};
};

class CKRMessage : public CKRMsgWorker {
public:
    explicit CKRMessage(const char* name = nullptr);
    ~CKRMessage() override;
    CKRMessage(const CKRMessage&) = delete;
    CKRMessage& operator=(const CKRMessage&) = delete;

    // Closes the queue, frees every queued pack and stops the worker; a
    // handler already running finishes first.
    void Stop() override;
    // Called on the worker for each pack; the queue frees the pack after.
    virtual int OnMessage(KRMsgPack* pack) = 0;

    // Four queues of nLen packs each and the worker; 1 on success.
    int Create(int nLen);
    // Queues a copy in the queue of the pack's priority. 1 when queued.
    int PostPackMessage(const KRMsgPack* pack);
    // Queues the block itself. 0 with the pack still the caller's when the
    // queue is closed; a pack refused by a full queue is freed.
    int PostOwnedPack(KRMsgPack* pack);

private:
    static int WorkerProc(void* user);
    static void CloseProc(void* user);
    int Push(KRMsgPack* pack) KR_REQUIRES(m_lockQueue);
    KRMsgPack* TakeNext();
    void DeleteQueues() KR_REQUIRES(m_lockQueue);

    CKRRingQueue* m_queues[KR_MSG_QUEUE_COUNT] KR_GUARDED_BY(m_lockQueue) = {};
};

class CKRMessage2 : public CKRMsgWorker {
public:
    explicit CKRMessage2(const char* name = nullptr);
    ~CKRMessage2() override;
    CKRMessage2(const CKRMessage2&) = delete;
    CKRMessage2& operator=(const CKRMessage2&) = delete;

    void Stop() override;
    // Called on the worker with the bytes of each block, valid during the call.
    virtual int OnMessage(int nLen, char* pData) = 0;

    int Create(int nLen);
    // Queues a copy of the bytes; when the queue is full the oldest block
    // is dropped first. 1 when queued.
    int PostDataMessage(int nLen, const void* pData);
    // Queues a block already in the queued form (u32 length, then the
    // bytes, from malloc): 1 and the queue owns it, or 0 and it is still
    // the caller's (the queue is closed, its worker over, or it is full).
    int PostOwnedBlock(void* block);
    bool IsFull();

private:
    static int WorkerProc(void* user);
    static void CloseProc(void* user);
    int Enqueue(void* block);
    void* TakeNext();
    void DeleteQueues() KR_REQUIRES(m_lockQueue);

    CKRRingQueue* m_queues[2] KR_GUARDED_BY(m_lockQueue) = {};
};
