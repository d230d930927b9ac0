#pragma once
// A receiver that keeps the lesson-file client's replies as plain values.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KRReport.h"
#include "KRWndMessages.h"
#include "LessonFileServiceControl.h"

struct Reply {
    uint32_t message = 0;
    intptr_t wParam = 0;
    std::string text;             // play and edit replies
    std::vector<uint8_t> packet;  // status replies: head and payload
};

inline Reply ReplyOf(const CKRReport& r) {
    Reply out;
    out.message = r.Message();
    out.wParam = static_cast<intptr_t>(r.WParam());
    if (r.Message() == WM_LESSONFILE_STATUS_REPLY) {
        const auto* p = reinterpret_cast<const KRMsgPack*>(r.LParam());
        const auto* b = reinterpret_cast<const uint8_t*>(p);
        out.packet.assign(b, b + p->PackLen());
    } else {
        out.text = reinterpret_cast<const char*>(r.LParam());
    }
    return out;
}

class ReplyLog : public IKRReportReceiver {
public:
    void OnReport(std::unique_ptr<CKRReport> r) override {
        std::lock_guard<std::mutex> lk(m_lock);
        m_replies.push_back(ReplyOf(*r));
        m_cv.notify_all();
    }
    std::vector<Reply> All() const {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_replies;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_replies.size();
    }
    // Waits until at least `n` replies have come.
    bool WaitCount(size_t n, int ms) const {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_replies.size() >= n; });
    }
    // Waits for a reply that `match` accepts; false when none came in time.
    bool WaitFor(const std::function<bool(const Reply&)>& match, int ms, Reply* got = nullptr) const {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            for (const Reply& r : m_replies)
                if (match(r)) {
                    if (got) *got = r;
                    return true;
                }
            return false;
        });
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_cv;
    std::vector<Reply> m_replies;
};
