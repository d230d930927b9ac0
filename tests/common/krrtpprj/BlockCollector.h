#pragma once
// Receive callback that keeps every delivered block, for the endpoint tests.

#include <mutex>
#include <vector>

#include "KRRTPComm.h"
#include "RtpTestUtil.h"

namespace rtptest {

class Collector : public CKRRecvCallback {
public:
    void OnData(int len, const uint8_t* data) override {
        std::lock_guard<std::mutex> g(m);
        blocks.emplace_back(data, data + len);
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(m);
        return blocks.size();
    }
    // Everything delivered so far (it stays kept).
    std::vector<Bytes> Take() {
        std::lock_guard<std::mutex> g(m);
        return blocks;
    }
    std::mutex m;
    std::vector<Bytes> blocks;
};

}  // namespace rtptest
