// The synchronous request and the dispatch of the process-data base, with
// a connection double that records what it sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KRMsgPack.h"
#include "KRSocket.h"
#include "KRTestLogCapture.h"
#include "KRThreadProcessData.h"
#include "KRTiming.h"

namespace {

class Double : public CKRThreadProcessData {
public:
    Double() : CKRThreadProcessData("dbl", nullptr) {}
    bool IsThreadOver() override { return true; }
    int SendPack(KRMsgPack* p) override { return krsend(p->PackLen(), p); }
    int krsend(uint32_t, const void* bytes) override {
        const auto* p = static_cast<const KRMsgPack*>(bytes);
        sent.push_back(p->shCmdMessage);
        if (onSend) onSend(p);
        return sendOk;
    }
    int OnPackMessage(KRMsgPack* p) override {
        messages.push_back(p->shCmdMessage);
        if (p->unParam3 == 666) throw std::runtime_error("handler");
        return 0;
    }
    int OnPackRespond(KRMsgPack* p) override {
        responds.push_back(p->shCmdMessage);
        if (p->unParam3 == 666) throw std::runtime_error("handler");
        return PostPackMessage(p);
    }
    bool IsWork() override { return true; }
    int OnInitChannel(KRSOCKET, uint32_t, int, KRInitBlock*) override { return 1; }

    // A reply as the receive thread would hand it over.
    void Deliver(int type, uint32_t tag, uint32_t payload = 0, uint32_t uid = 0) {
        KRMsgPack* r = NewPackWithLen(payload, 5, type);
        r->unParam3 = tag;
        r->unSrcId = uid;
        DispatchPackMessage(r->PackLen(), r);
        FreePack(r);
    }

    std::vector<int> sent, messages, responds;
    std::function<void(const KRMsgPack*)> onSend;
    int sendOk = 1;
};

using Clock = std::chrono::steady_clock;

TEST(ProcessData, RequestGetsItsReply) {
    Double d;
    d.onSend = [&](const KRMsgPack* p) {
        // The server answers at once, from another thread.
        const uint32_t tag = p->unParam3;
        std::thread([&d, tag] { d.Deliver(10020, tag + 1, 3); }).detach();
    };
    KRMsgPack* req = NewPack(5, 20);
    req->unParam3 = 41;
    ASSERT_EQ(d.SendAndWaitRespond(20, req, 2000, KR_PACK_HEAD_LEN + KR_PACK_FULL_DATA_LEN), 0);
    EXPECT_EQ(req->shCmdMessage, 10020);
    EXPECT_EQ(req->unParam3, 42u);
    EXPECT_EQ(req->unDataLen, 3u);
    FreePack(req);
}

TEST(ProcessData, FailuresAndTheirBuffers) {
    Double d;
    KRMsgPack* req = NewPack(5, 20);
    req->unParam3 = 7;
    d.sendOk = 0;
    EXPECT_EQ(d.SendAndWaitRespond(20, req, 100, 1 << 20), -51);
    EXPECT_EQ(req->unParam3, 7u);

    // No reply in time: the request is zeroed.
    d.sendOk = 1;
    auto t0 = Clock::now();
    EXPECT_EQ(d.SendAndWaitRespond(20, req, 100, 1 << 20), -52);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
    EXPECT_EQ(req->shCmdMessage, 0);
    EXPECT_EQ(req->unParam3, 0u);

    // A reply of another type: -52 at the time limit, the request untouched.
    req->shCmdMessage = 20;
    req->unParam3 = 8;
    d.onSend = [&](const KRMsgPack*) { d.Deliver(10021, 1); };
    EXPECT_EQ(d.SendAndWaitRespond(20, req, 100, 1 << 20), -52);

    // A woken waiter without a reply (connection broke): -52, untouched.
    req->shCmdMessage = 20;
    req->unParam3 = 9;
    d.onSend = [&](const KRMsgPack*) {
        std::thread([&d] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            d.WakeWaiter();
        }).detach();
    };
    t0 = Clock::now();
    EXPECT_EQ(d.SendAndWaitRespond(20, req, 2000, 1 << 20), -52);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(req->unParam3, 9u);
    FreePack(req);
}

TEST(ProcessData, ReplyLargerThanTheBufferIsNotCopied) {
    Double d;
    d.onSend = [&](const KRMsgPack*) { d.Deliver(10020, 5, 100); };
    KRMsgPack* req = NewPackWithLen(10, 5, 20);
    req->unParam3 = 3;
    EXPECT_EQ(d.SendAndWaitRespond(20, req, 1000, req->PackLen()), -121);
    EXPECT_EQ(req->unParam3, 3u);
    EXPECT_EQ(req->unDataLen, 10u);
    FreePack(req);
}

TEST(ProcessData, LateReplyDoesNotAnswerTheNextRequest) {
    Double d;
    KRMsgPack* req = NewPack(5, 20);
    EXPECT_EQ(d.SendAndWaitRespond(20, req, 50, 1 << 20), -52);
    d.Deliver(10020, 111);  // the first request's reply, too late
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    d.onSend = [&](const KRMsgPack*) {
        std::thread([&d] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            d.Deliver(10020, 222);
        }).detach();
    };
    req->shCmdMessage = 20;
    auto t0 = Clock::now();
    ASSERT_EQ(d.SendAndWaitRespond(20, req, 2000, 1 << 20), 0);
    EXPECT_EQ(req->unParam3, 222u);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
    FreePack(req);
}

// Requests that timed out owe replies: while one is owed, a reply of the
// type is taken as that late one and dropped, even while a newer request
// waits; the newer request gets its own.
TEST(ProcessData, OwedRepliesAreDroppedBeforeANewRequestTakesOne) {
    KRStdoutLogCapture log(0x7Fu);
    Double d;
    KRMsgPack* req = NewPack(5, 20);
    for (int i = 0; i < 2; ++i) {
        req->shCmdMessage = 20;
        EXPECT_EQ(d.SendAndWaitRespond(20, req, 30, 1 << 20), -52);
    }
    d.onSend = [&](const KRMsgPack*) {
        d.Deliver(10020, 111);  // both late replies come while this one waits
        d.Deliver(10020, 112);
        d.Deliver(10020, 333);
    };
    req->shCmdMessage = 20;
    ASSERT_EQ(d.SendAndWaitRespond(20, req, 2000, 1 << 20), 0);
    EXPECT_EQ(req->unParam3, 333u);
    EXPECT_EQ(log.Count("drop reply 10020, a late answer to an earlier request"), 2) << log.All();

    // Another type owes nothing.
    d.onSend = [&](const KRMsgPack*) { d.Deliver(10021, 444); };
    req->shCmdMessage = 21;
    ASSERT_EQ(d.SendAndWaitRespond(21, req, 2000, 1 << 20), 0);
    EXPECT_EQ(req->unParam3, 444u);
    FreePack(req);
}

// A reply that echoes the request's key is matched on it: one about
// another key is dropped, one with no key (0) is counted as above.
TEST(ProcessData, KeyedRepliesAreMatchedOnTheirKey) {
    KRStdoutLogCapture log(0x7Fu);
    Double d;
    const uint32_t at = offsetof(KRMsgPack, unSrcId);
    KRMsgPack* req = NewPack(5, 4);
    req->unSrcId = 7;
    EXPECT_EQ(d.SendAndWaitKeyed(4, req, 30, 1 << 20, at), -52);

    const struct {
        const char* what;
        std::vector<uint32_t> uids;  // the replies' keys, in order
        uint32_t tagTaken;           // the reply taken: its index + 1, 0 none
    } cases[] = {
        {"another uid's late reply first", {7, 8}, 2},
        {"its own key at once", {8}, 1},
        {"a reply about another uid only", {9}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        d.onSend = [&](const KRMsgPack*) {
            for (size_t i = 0; i < c.uids.size(); ++i) d.Deliver(10004, static_cast<uint32_t>(i + 1), 0, c.uids[i]);
        };
        req->shCmdMessage = 4;
        req->unSrcId = 8;
        const int rc = d.SendAndWaitKeyed(4, req, c.tagTaken ? 2000 : 100, 1 << 20, at);
        if (c.tagTaken) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(req->unParam3, c.tagTaken);
            EXPECT_EQ(req->unSrcId, 8u);
        } else {
            EXPECT_EQ(rc, -52);
        }
    }
    EXPECT_TRUE(log.Has("CKRSocket", "drop reply 10004 for 7, the request waits for 8")) << log.All();
    EXPECT_TRUE(log.Has("CKRSocket", "drop reply 10004 for 9, the request waits for 8"));

    // A server that echoes nothing: the owed count decides. The request for
    // 9 above timed out, so the first reply is taken as its late one.
    d.onSend = [&](const KRMsgPack*) {
        d.Deliver(10004, 1, 0, 0);
        d.Deliver(10004, 2, 0, 0);
    };
    req->shCmdMessage = 4;
    ASSERT_EQ(d.SendAndWaitKeyed(4, req, 2000, 1 << 20, at), 0);
    EXPECT_EQ(req->unParam3, 2u);
    FreePack(req);
}

// A reply that never comes is owed only for a while, and never across a
// new connection or a break: else one unanswered request would cost every
// later one.
TEST(ProcessData, OwedRepliesEndWithTheirKeepTimeAndANewConnection) {
    const KRTimingProfile saved = KRGetTiming();
    KRTimingProfile p = saved;
    p.lateReplyKeepMs = 200;
    KRSetTiming(p);
    Double d;
    KRMsgPack* req = NewPack(5, 20);
    EXPECT_EQ(d.SendAndWaitRespond(20, req, 30, 1 << 20), -52);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // past the keep time
    d.onSend = [&](const KRMsgPack*) { d.Deliver(10020, 5); };
    req->shCmdMessage = 20;
    ASSERT_EQ(d.SendAndWaitRespond(20, req, 2000, 1 << 20), 0);
    EXPECT_EQ(req->unParam3, 5u);

    p.lateReplyKeepMs = 60000;
    KRSetTiming(p);
    d.onSend = nullptr;
    req->shCmdMessage = 20;
    EXPECT_EQ(d.SendAndWaitRespond(20, req, 30, 1 << 20), -52);
    KRInitBlock block{};
    block.byCmd = SOCKET_INIT_TYPE_INIT;
    block.nChannelId = 3;
    ASSERT_EQ(d.InitSocketChannel(-1, 0x7F000001u, 123, &block), 1);
    d.onSend = [&](const KRMsgPack*) { d.Deliver(10020, 6); };
    req->shCmdMessage = 20;
    ASSERT_EQ(d.SendAndWaitRespond(20, req, 2000, 1 << 20), 0);
    EXPECT_EQ(req->unParam3, 6u);

    // A break forgets what is owed: those replies went with the old socket.
    d.onSend = nullptr;
    req->shCmdMessage = 20;
    EXPECT_EQ(d.SendAndWaitRespond(20, req, 30, 1 << 20), -52);
    d.ConnectionBroken();
    d.onSend = [&](const KRMsgPack*) { d.Deliver(10020, 8); };
    req->shCmdMessage = 20;
    ASSERT_EQ(d.SendAndWaitRespond(20, req, 2000, 1 << 20), 0);
    EXPECT_EQ(req->unParam3, 8u);

    // Nor does a request that a broken connection woke.
    d.onSend = nullptr;
    std::atomic<bool> ended{false};
    std::thread breaker([&] {
        // Until the waiter takes it: a wake before the request is out is ignored.
        while (!ended) {
            d.WakeWaiter();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    req->shCmdMessage = 20;
    EXPECT_EQ(d.SendAndWaitRespond(20, req, 5000, 1 << 20), -52);
    ended = true;
    breaker.join();
    d.onSend = [&](const KRMsgPack*) { d.Deliver(10020, 7); };
    req->shCmdMessage = 20;
    ASSERT_EQ(d.SendAndWaitRespond(20, req, 2000, 1 << 20), 0);
    EXPECT_EQ(req->unParam3, 7u);
    FreePack(req);
    KRSetTiming(saved);
}

TEST(ProcessData, DispatchByTypeAndLength) {
    Double d;
    d.Deliver(10000, 0);
    d.Deliver(10001, 0);
    d.Deliver(9, 666);  // a handler that throws: logged, the next packet still goes through
    d.Deliver(10002, 666);
    d.Deliver(30, 0);
    EXPECT_EQ(d.messages, (std::vector<int>{10000, 9, 30}));
    EXPECT_EQ(d.responds, (std::vector<int>{10001, 10002}));

    // Lengths that do not match the head are dropped.
    KRMsgPack* p = NewPackWithLen(8, 5, 31);
    d.DispatchPackMessage(20, p);                    // shorter than a head
    d.DispatchPackMessage(p->PackLen() - 1, p);      // shorter than announced
    d.DispatchPackMessage(KR_PACK_HEAD_LEN + 4, p);  // head says 8 payload bytes
    d.DispatchPackMessage(p->PackLen(), p);
    FreePack(p);
    EXPECT_EQ(d.messages.back(), 31);
    EXPECT_EQ(d.messages.size(), 4u);
}

TEST(ProcessData, TimeStampAndNames) {
    Double d;
    KRMsgPack* p = NewPack(5, 20);
    d.onSend = [](const KRMsgPack* s) { EXPECT_NE(s->unParam1, 0u); };
    EXPECT_EQ(d.SendPackWithTime(p), 1);
    EXPECT_LT(p->unParam2, 1000u);
    d.SetShortName("0123456789");
    EXPECT_STREQ(d.GetShortName(), "0123456");
    d.Close();
    EXPECT_EQ(d.GetNetType(), 1);
    EXPECT_EQ(d.GetChannelId(), -1);
    FreePack(p);
}

}  // namespace
