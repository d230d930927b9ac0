// The synchronous request and the dispatch of the process-data base, with
// a connection double that records what it sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KRMsgPack.h"
#include "KRThreadProcessData.h"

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
    void Deliver(int type, uint32_t tag, uint32_t payload = 0) {
        KRMsgPack* r = NewPackWithLen(payload, 5, type);
        r->unParam3 = tag;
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
