/*
 * Runs two kinds of bounded message queue, each drained by one worker thread that passes what it
 * takes to OnMessage and then frees it. A post pushes under the queue lock and then posts the
 * event; the worker empties the queues through TakeNext and waits on the event only when nothing
 * is left. Ownership moves with the item from poster to queue to worker. Posts succeed only after
 * Create, and Stop raises the closed flag, frees the queues, then closes the thread.
 */
#include "KRMessage.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KRLog.h"

namespace {
// Copies at most 31 characters and relies on the destination being zeroed beforehand for the
// terminator; a null name leaves it empty.
void CopyName(char* dst, const char* name) {
    if (name) std::strncpy(dst, name, KR_MSG_NAME_LEN - 1);
}
}  // namespace

// -------------------------------------------------------------- CKRMsgWorker

CKRMsgWorker::CKRMsgWorker(const char* name, bool closed) : m_thread(name), m_bClosed(closed) {
    CopyName(m_name, name);
    if (!m_event.create()) KRLOG("COMMON", 6, "CKRMessage::CreateKREvent failed!\n");
}

CKRMsgWorker::~CKRMsgWorker() {
    m_event.close();
}

bool CKRMsgWorker::HasName(const char* name) const {
    return name && m_name[0] && std::strcmp(m_name, name) == 0;
}

bool CKRMsgWorker::IsThreadOver() {
    return m_bThreadOver;
}

// Both flags are reset before the thread starts because the new worker tests them in its loop; a
// closed flag left from an earlier Stop would end it at its first wake-up.
bool CKRMsgWorker::StartWorker(int (*proc)(void*), void (*close)(void*), void* user) {
    m_bClosed = false;
    m_bThreadOver = false;
    if (!m_thread.Start(proc, close, user)) {
        KRLOG("COMMON", 6, "CKRMessage::CreateThread failed!\n");
        m_bClosed = true;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- CKRMessage

CKRMessage::CKRMessage(const char* name) : CKRMsgWorker(name, true) {}

CKRMessage::~CKRMessage() {
    // The derived class stops the worker in its own destructor: once its
    // part is gone the worker must not reach OnMessage.
    KRCheckWorkerStopped(!m_thread.IsActive(), m_name[0] ? m_name : "CKRMessage");
    Stop();
    KRLockGuard<KRMutex> l(m_lockQueue);
    DeleteQueues();
}

int CKRMessage::Create(int nLen) {
    if (nLen <= 0) {
        KRLOG("COMMON", 6, "CKRMessage::Create failed! nMsgQueueLen:%d\n", nLen);
        return 0;
    }
    KRLockGuard<KRMutex> l(m_lockQueue);
    // Closed doubles as "not running" here: the constructor sets it and Stop sets it again, so
    // Create can follow a Stop.
    if (!m_bClosed) {
        KRLOG("COMMON", 6, "CKRMessage::Create failed! is already running!\n");
        return 0;
    }
    DeleteQueues();
    for (auto& q : m_queues) q = new CKRRingQueue(nLen);
    if (!StartWorker(&CKRMessage::WorkerProc, &CKRMessage::CloseProc, this)) {
        DeleteQueues();
        return 0;
    }
    return 1;
}

void CKRMessage::DeleteQueues() {
    for (auto& q : m_queues) {
        delete q;  // frees what is still queued
        q = nullptr;
    }
}

namespace {
// Outcome of a push made under the queue lock; logging, freeing and the
// wake-up happen after the lock is released.
enum PushResult { PUSH_OK, PUSH_CLOSED, PUSH_OVER, PUSH_NO_QUEUE, PUSH_FULL, PUSH_DROPPED_OLDEST };
}  // namespace

// Caller holds the queue lock.
int CKRMessage::Push(KRMsgPack* pack) {
    // Tested under the lock that Stop takes to delete the queues, so the queue picked below cannot
    // be freed during the push.
    if (m_bClosed) return PUSH_CLOSED;
    if (m_bThreadOver) return PUSH_OVER;
    // unPriority is a two-bit field, so the index stays within 0 to 3.
    CKRRingQueue* q = m_queues[pack->unPriority];
    if (!q) return PUSH_NO_QUEUE;
    return q->Push(pack) ? PUSH_OK : PUSH_FULL;
}

int CKRMessage::PostPackMessage(const KRMsgPack* pack) {
    if (!pack) return 0;
    // The copy is made outside the lock: the lock covers the push only.
    KRMsgPack* copy = m_bClosed ? nullptr : CopyPack(pack);
    // Starts as closed so that a post which skipped the copy lands in the closed case below, where
    // FreePack gets a null pointer and does nothing.
    int res = PUSH_CLOSED;
    if (copy) {
        KRLockGuard<KRMutex> l(m_lockQueue);
        res = Push(copy);
    } else if (!m_bClosed) {
        return 0;
    }
    switch (res) {
        case PUSH_OK:
            m_event.post();
            return 1;
        case PUSH_CLOSED:
            KRLOG("COMMON", 1, "PostPackMessage failed, is already closed!\n");
            break;
        case PUSH_OVER:
            KRLOG("COMMON", 1, "PostPackMessage failed, thread is already run over!\n");
            break;
        case PUSH_NO_QUEUE:
            KRLOG("COMMON", 1, "PostPackMessage failed, Queue is already closed!\n");
            break;
        default:
            KRLOG("COMMON", 1, "PostPackMessage failed, Queue is already full!\n");
            m_event.post();
            break;
    }
    FreePack(copy);
    return 0;
}

// Ownership on failure depends on the result: a closed queue or ended worker leaves the pack with
// the caller, while a full or missing queue leads to the free at the end. After a return of 1 the
// worker may already have freed the pack, so the caller must not touch it.
int CKRMessage::PostOwnedPack(KRMsgPack* pack) {
    if (!pack) return 0;
    int res;
    {
        KRLockGuard<KRMutex> l(m_lockQueue);
        res = Push(pack);
    }
    switch (res) {
        case PUSH_OK:
            m_event.post();
            return 1;
        case PUSH_CLOSED:
        case PUSH_OVER:
            return 0;  // still the caller's
        case PUSH_FULL:
            m_event.post();
            break;
        default:
            break;
    }
    FreePack(pack);
    return 0;
}

KRMsgPack* CKRMessage::TakeNext() {
    KRLockGuard<KRMutex> l(m_lockQueue);
    if (m_bClosed || m_bThreadOver) return nullptr;
    void* p = nullptr;
    // The scan restarts at queue 0 on each call: with packs waiting at priorities 2 and 0, the one
    // at 0 goes first, and priority 3 is served only when the other three are empty.
    for (auto* q : m_queues)
        if (q && q->Pop(&p)) return static_cast<KRMsgPack*>(p);
    return nullptr;
}

int CKRMessage::WorkerProc(void* user) {
    auto* self = static_cast<CKRMessage*>(user);
    self->m_event.wait();
    for (;;) {
        KRMsgPack* pack = self->TakeNext();
        // Null means empty, closed or over. The closed flag is checked before the wait, so that a
        // stop already made is not slept through, and after it, since the wake-up may come from
        // CloseProc instead of a post.
        if (!pack) {
            if (self->m_bClosed) break;
            self->m_event.wait();
            if (self->m_bClosed) break;
            continue;
        }
        // TakeNext has already removed this pack from its queue, so a Stop that came in between
        // did not free it; the worker must.
        if (self->m_bClosed) {
            FreePack(pack);
            break;
        }
        self->OnMessage(pack);
        FreePack(pack);
    }
    self->m_bThreadOver = true;
    return 0;
}

void CKRMessage::CloseProc(void* user) {
    auto* self = static_cast<CKRMessage*>(user);
    if (!self->m_event.IsCreated()) {
        KRLOG("COMMON", 6, "CKRMessage::close thread call post FAILED!\n");
        return;
    }
    self->m_event.post();
}

// A handler already running keeps its own pack; the close joins it.
void CKRMessage::Stop() {
    m_bClosed = true;
    {
        KRLockGuard<KRMutex> l(m_lockQueue);
        DeleteQueues();
    }
    // Done outside the lock, because the worker may need it in TakeNext before it can finish;
    // joining while holding it would deadlock.
    m_thread.Close();
}

// --------------------------------------------------------------- CKRMessage2

CKRMessage2::CKRMessage2(const char* name) : CKRMsgWorker(name, false) {}

CKRMessage2::~CKRMessage2() {
    KRCheckWorkerStopped(!m_thread.IsActive(), m_name[0] ? m_name : "CKRMessage2");
    Stop();
    KRLockGuard<KRMutex> l(m_lockQueue);
    DeleteQueues();
}

int CKRMessage2::Create(int nLen) {
    if (nLen <= 0) {
        KRLOG("COMMON", 6, "CKRMessage::Create failed! nMsgQueueLen:%d\n", nLen);
        return 0;
    }
    KRLockGuard<KRMutex> l(m_lockQueue);
    // A second Create would drop the queued blocks and the running worker.
    if (m_queues[0]) return 0;
    m_queues[0] = new CKRRingQueue(nLen);
    m_queues[1] = new CKRRingQueue(nLen);
    if (!StartWorker(&CKRMessage2::WorkerProc, &CKRMessage2::CloseProc, this)) {
        DeleteQueues();
        return 0;
    }
    return 1;
}

void CKRMessage2::DeleteQueues() {
    for (auto& q : m_queues) {
        delete q;
        q = nullptr;
    }
}

// A snapshot that a post or the worker can outdate once the lock is released; false while no
// queues exist.
bool CKRMessage2::IsFull() {
    KRLockGuard<KRMutex> l(m_lockQueue);
    for (auto* q : m_queues)
        if (q && q->IsFull()) return true;
    return false;
}

// The block is a four-byte length followed by the bytes, so nLen 5 makes 9 bytes. Zero length is
// accepted, even with null data, and reaches OnMessage as an empty message.
int CKRMessage2::PostDataMessage(int nLen, const void* pData) {
    if (nLen < 0 || (nLen > 0 && !pData) || m_bClosed) return 0;
    // Built outside the lock: the lock covers the push only.
    auto* block = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + static_cast<size_t>(nLen)));
    if (!block) {
        KRLOG("COMMON", 6, "malloc is failed!!!!!!!!!!!!\n");
        return 0;
    }
    const uint32_t len = static_cast<uint32_t>(nLen);
    std::memcpy(block, &len, sizeof(len));
    if (nLen > 0) std::memcpy(block + sizeof(len), pData, static_cast<size_t>(nLen));
    const int r = Enqueue(block);
    if (r <= 0) std::free(block);
    return r > 0 ? 1 : 0;
}

int CKRMessage2::PostOwnedBlock(void* block) {
    if (!block) return 0;
    return Enqueue(block) > 0 ? 1 : 0;  // refused: still the caller's
}

// 1 queued; 0 refused by a full queue; -1 refused because the queue is
// closed or not made. A refused block is left to the caller.
int CKRMessage2::Enqueue(void* block) {
    void* dropped = nullptr;
    int res;
    {
        KRLockGuard<KRMutex> l(m_lockQueue);
        CKRRingQueue* q = m_queues[0];
        if (m_bClosed || !q || m_bThreadOver) {
            res = PUSH_CLOSED;
        } else if (q->Push(block)) {
            res = PUSH_OK;
        } else {
            // Drop exactly one oldest block to make room.
            q->Pop(&dropped);
            // A queue of 3 holding A, B, C that gets D loses A and keeps B, C, D; the result is
            // then 1.
            res = q->Push(block) ? PUSH_DROPPED_OLDEST : PUSH_FULL;
        }
    }
    if (res == PUSH_CLOSED) return -1;
    std::free(dropped);
    if (res != PUSH_OK) KRLOG("COMMON", 6, "Queue is full, just drop the front packs\n");
    if (res == PUSH_FULL) KRLOG("COMMON", 6, "Drop the front, but the newer still fail to addin!\n");
    m_event.post();
    return res == PUSH_FULL ? 0 : 1;
}

void* CKRMessage2::TakeNext() {
    KRLockGuard<KRMutex> l(m_lockQueue);
    if (m_bClosed || m_bThreadOver) return nullptr;
    void* p = nullptr;
    for (auto* q : m_queues)
        if (q && q->Pop(&p)) return p;
    return nullptr;
}

int CKRMessage2::WorkerProc(void* user) {
    auto* self = static_cast<CKRMessage2*>(user);
    self->m_event.wait();
    for (;;) {
        void* block = self->TakeNext();
        if (!block) {
            if (self->m_bClosed) break;
            self->m_event.wait();
            if (self->m_bClosed) break;
            continue;
        }
        if (self->m_bClosed) {
            std::free(block);
            break;
        }
        uint32_t len = 0;
        std::memcpy(&len, block, sizeof(len));
        // The handler gets a pointer just past the length prefix, into a block freed right after
        // the call, so it must copy what it keeps.
        self->OnMessage(static_cast<int>(len), static_cast<char*>(block) + sizeof(len));
        std::free(block);
    }
    self->m_bThreadOver = true;
    return 0;
}

// Unlike the callback of CKRMessage, this one sets the closed flag itself before the wake-up, so
// the worker leaves its loop even without Stop.
void CKRMessage2::CloseProc(void* user) {
    auto* self = static_cast<CKRMessage2*>(user);
    self->m_bClosed = true;
    self->m_event.post();
}

// A handler already running keeps its own block; the close joins it.
void CKRMessage2::Stop() {
    m_bClosed = true;
    {
        KRLockGuard<KRMutex> l(m_lockQueue);
        DeleteQueues();
    }
    m_thread.Close();
}
