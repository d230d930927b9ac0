#pragma once
// Events keyed by message id: a requester waits for the answer to one id
// while the receive side posts it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "KREvent.h"

class CKREventGroup {
public:
    CKREventGroup();
    ~CKREventGroup();
    CKREventGroup(const CKREventGroup&) = delete;
    CKREventGroup& operator=(const CKREventGroup&) = delete;

    void AddEvent(uint32_t msgId);
    CKREvent* FindEvent(uint32_t msgId);
    int wait(uint32_t msgId);
    int waittime(uint32_t msgId, unsigned int ms);
    int post(uint32_t msgId);

private:
    std::map<uint32_t, std::unique_ptr<CKREvent>> m_events;
    std::mutex m_mapLock;           // short: map structure only, never held in a wait
    KRCriticalSection* m_waitLock;  // serialises the synchronous waits
};
