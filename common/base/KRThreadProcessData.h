#pragma once
// Base of every object that exchanges packets over one message-protocol TCP
// connection: hands received packets to the derived class and runs the
// synchronous request (send, then wait for the reply of the same type).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "KREventGroup.h"
#include "KRMessage.h"
#include "KRMsgPack.h"
#include "KRPtrArray.h"
#include "KRSocket.h"
#include "KRThreadObject.h"

class CKRListenSerBase;

typedef int (*KRPackCallback)(KRMsgPack* pack, void* user);

// The small queue that carries replies from the receive thread to the store.
class CKRReplyQueue : public CKRMessage {
public:
    CKRReplyQueue(KRPackCallback cb, void* user) : CKRMessage("KRReply"), m_cb(cb), m_user(user) {}
    ~CKRReplyQueue() override { Stop(); }
    int OnMessage(KRMsgPack* pack) override { return m_cb ? m_cb(pack, m_user) : 0; }
    void ClearCallback() { m_cb = nullptr; }

private:
    KRPackCallback m_cb;
    void* m_user;
};

// Results of SendAndWaitRespond.
constexpr int KR_RESPOND_OK = 0;
constexpr int KR_RESPOND_SEND_FAILED = -51;
constexpr int KR_RESPOND_TIMEOUT = -52;
constexpr int KR_RESPOND_TOO_LARGE = -121;

class CKRThreadProcessData : public CKRThreadObject {
public:
    explicit CKRThreadProcessData(CKRListenSerBase* owner);
    CKRThreadProcessData(const char* shortName, CKRListenSerBase* owner);
    ~CKRThreadProcessData() override;
    CKRThreadProcessData(const CKRThreadProcessData&) = delete;
    CKRThreadProcessData& operator=(const CKRThreadProcessData&) = delete;

    bool IsThreadOver() override = 0;
    void Stop() override { Close(); }
    virtual int Close();
    virtual int SendPack(KRMsgPack* pack) = 0;
    virtual int krsend(uint32_t len, const void* bytes) = 0;
    virtual int OnPackMessage(KRMsgPack* pack) = 0;
    virtual int OnPackRespond(KRMsgPack* pack) = 0;
    virtual bool IsWork() = 0;
    virtual int OnInitChannel(KRSOCKET sock, uint32_t serverIp, int clientIndex, KRInitBlock* block) = 0;
    virtual int SendPackWithTime(KRMsgPack* pack);
    // Sends `pack` and waits up to `ms` for the reply of type + 10000, which
    // then replaces the request in `pack` (a buffer of `capacity` bytes).
    // 0, -51 send failed, -52 no reply in time, -121 the reply does not fit.
    // Replies carry no request number: for every request of a type that
    // timed out, one later reply of that type is dropped before a new
    // request takes one, so a late reply never answers the wrong request.
    virtual int SendAndWaitRespond(int type, KRMsgPack* pack, uint32_t ms, uint32_t capacity);
    // The same for a request whose reply echoes the request's u32 at head
    // offset `keyOffset` (a uid, a room): a reply with another value there is
    // dropped, one with the same value is taken. A reply with 0 there echoes
    // nothing and is counted as above.
    int SendAndWaitKeyed(int type, KRMsgPack* pack, uint32_t ms, uint32_t capacity, uint32_t keyOffset);
    virtual int PostPackMessage(KRMsgPack* pack);
    virtual uint8_t GetNetType();
    virtual void SetShortName(const char* name);
    virtual void DispatchPackMessage(uint32_t len, KRMsgPack* pack);
    virtual uint32_t GetExportIp();

    int InitSocketChannel(KRSOCKET sock, uint32_t serverIp, int clientIndex, KRInitBlock* block);
    void WakeWaiter();
    // The connection broke: replies sent on it and not yet read are gone, so
    // nothing is owed any more, nor by a request whose wait spans the break.
    void ConnectionBroken();
    int FileRespond(KRMsgPack* pack);

    int GetClientIndex() const { return m_nClientIndex; }
    uint32_t GetServerIp() const { return m_unServerIp; }
    uint32_t GetOwnIp() const { return m_unOwnIp; }
    int GetChannelId() const { return m_nChannelId; }
    uint32_t GetPort() const { return m_unPort; }
    bool IsServerSide() const { return m_byServerSide != 0; }
    // A connection accepted by a listening server.
    void SetServerSide(bool on) { m_byServerSide = on ? 1 : 0; }
    uint32_t GetLastSendTick() const { return m_unLastSendTick; }
    const char* GetShortName() const { return m_szShortName; }

protected:
    std::atomic<uint8_t> m_byNetType{1};
    std::atomic<uint8_t> m_byServerSide{0};
    std::atomic<int> m_nClientIndex{0};
    std::atomic<uint32_t> m_unServerIp{0};
    std::atomic<uint32_t> m_unOwnIp{0};
    std::atomic<uint32_t> m_unPort{0};
    std::atomic<int> m_nChannelId{-1};
    std::atomic<int> m_nWaitType{-1};      // the reply a request is about to get or waits for
    std::atomic<int> m_nWakeType{-1};      // set once that request is out
    std::atomic<uint32_t> m_unWaitSeq{0};  // counts requests, so a late wake finds no newer one
    CKRListenSerBase* m_pOwner;
    std::atomic<uint32_t> m_unLastSendTick{0};

private:
    // Replies still owed to requests of one type that ended without them.
    struct OwedReplies {
        uint32_t count = 0;
        uint32_t sinceMs = 0;  // when the last of them ended
    };
    static constexpr uint32_t kNoKey = 0xFFFFFFFFu;

    static int ReplyCallback(KRMsgPack* pack, void* user);
    int WaitRespond(int type, KRMsgPack* pack, uint32_t ms, uint32_t capacity, uint32_t keyOffset);
    void FreeStoredReply(unsigned int index);
    // Under the replies lock: true when a reply of `reply` type is owed to
    // an ended request (and is now paid).
    bool PayOwedReply(int reply);

    CKREventGroup* m_pEventGroup;
    CKRPtrArray* m_pReplies;
    KRCriticalSection* m_pRepliesLock;
    CKRReplyQueue* m_pReplyQueue;
    std::mutex m_requestLock;  // one synchronous request at a time
    // Guarded by the replies lock: the waiting request's key (kNoKey: none)
    // and its value, and the replies owed by reply type.
    uint32_t m_unWaitKeyOffset = kNoKey;
    uint32_t m_unWaitKey = 0;
    uint32_t m_unBreaks = 0;  // connection breaks so far
    std::map<int, OwedReplies> m_owed;
    char m_szShortName[32] = {0};
};
