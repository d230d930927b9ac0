#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ClientCommon.h"
#include "KRCommon.h"
#include "KRMsgPack.h"
#include "KRTiming.h"
#include "PeerProcess.h"

// A client channel that records what reaches it.
class TestChannel : public CKRSingleComSocket {
public:
    TestChannel() : CKRSingleComSocket("Term", nullptr) {}
    ~TestChannel() override { Close(); }
    int OnPackMessage(KRMsgPack* p) override {
        std::lock_guard<std::mutex> lk(m);
        messages.push_back(p->shCmdMessage);
        cv.notify_all();
        return 0;
    }
    int OnPackRespond(KRMsgPack* p) override { return PostPackMessage(p); }
    void OnErrorId(int id) override {
        {
            std::lock_guard<std::mutex> lk(m);
            errors.push_back(id);
            cv.notify_all();
        }
        CKRSingleComSocket::OnErrorId(id);
    }
    bool WaitError(int id, int ms) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(ms),
                           [&] { return std::find(errors.begin(), errors.end(), id) != errors.end(); });
    }
    bool WaitMessage(int type, int ms) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            return std::find(messages.begin(), messages.end(), type) != messages.end();
        });
    }
    int Count(int id) {
        std::lock_guard<std::mutex> lk(m);
        return static_cast<int>(std::count(errors.begin(), errors.end(), id));
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<int> messages, errors;
};

// One request of `type` tagged in parameter 3; the result of the wait.
inline int Request(TestChannel& ch, int type, uint32_t tag, KRMsgPack* buf, int waitMs) {
    std::memset(buf, 0, KR_PACK_HEAD_LEN);
    buf->byModelCmd = 5;
    buf->shCmdMessage = static_cast<uint16_t>(type);
    buf->unParam3 = tag;
    buf->unDataLen = 4;
    std::memcpy(buf->Data(), "ping", 4);
    return ch.SendAndWaitRespond(type, buf, static_cast<uint32_t>(waitMs),
                                 KR_PACK_HEAD_LEN + KR_PACK_FULL_DATA_LEN);
}

// The receive thread ends right after it reports the loss.
inline bool WaitStopped(TestChannel& ch) {
    for (int i = 0; i < 200 && ch.IsWork(); ++i) PreciseSleep(10);
    return !ch.IsWork();
}

// The port the fake message server got, from its "READY <port> <control>" line.
inline int PortOf(const PeerProcess& server) {
    const std::string& ready = server.ReadyLine();
    const size_t at = ready.find(' ');
    return at == std::string::npos ? 0 : std::atoi(ready.c_str() + at + 1);
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetSysInit();
        buf = NewPack(5, 0);
    }
    void TearDown() override {
        FreePack(buf);
        KRSetTiming(KRTimingProfile{});
    }
    // The fake message server on `addr` and a port the system chooses
    // (PortOf), with the same timing scale as the client.
    bool StartServer(PeerProcess& p, std::vector<std::string> knobs, const char* addr = "127.0.0.1",
                     const char* scale = "0.1") {
        std::vector<std::string> args = {"--addr", addr, "--timing-scale", scale};
        args.insert(args.end(), knobs.begin(), knobs.end());
        return p.Start("fake_msg_server", args) && PortOf(p) > 0;
    }
    KRMsgPack* buf = nullptr;
};
