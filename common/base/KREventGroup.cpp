/*
 * Lets one thread wait for the answer to a message id while another posts it. Ids must first be
 * registered with AddEvent; otherwise wait and post log the id and return 0. Group waits run one
 * at a time under m_waitLock, while post takes just the map lock and so can reach a waiter.
 */
#include "KREventGroup.h"

#include "KRLog.h"

CKREventGroup::CKREventGroup() : m_waitLock(NewCriticalSection()) {}

CKREventGroup::~CKREventGroup() {
    {
        std::lock_guard<std::mutex> lk(m_mapLock);
        m_events.clear();
    }
    FreeCriticalSection(m_waitLock);
}

void CKREventGroup::AddEvent(uint32_t msgId) {
    std::lock_guard<std::mutex> lk(m_mapLock);
    // A repeated id keeps its event, along with any signal pending on it.
    if (m_events.count(msgId)) return;
    auto ev = std::make_unique<CKREvent>();
    if (!ev->create()) return;
    m_events.emplace(msgId, std::move(ev));
}

// The group keeps ownership; the pointer stays valid until the group is destroyed, as single
// entries are not erased.
CKREvent* CKREventGroup::FindEvent(uint32_t msgId) {
    std::lock_guard<std::mutex> lk(m_mapLock);
    auto it = m_events.find(msgId);
    return it == m_events.end() ? nullptr : it->second.get();
}

int CKREventGroup::wait(uint32_t msgId) {
    CKRAutoLock guard(m_waitLock);
    CKREvent* ev = FindEvent(msgId);
    if (!ev) {
        KRLOG("KREventGroup", 6, "wait failed, msgid:%d invalid!\n", msgId);
        return 0;
    }
    return ev->wait();
}

int CKREventGroup::waittime(uint32_t msgId, unsigned int ms) {
    CKRAutoLock guard(m_waitLock);
    CKREvent* ev = FindEvent(msgId);
    if (!ev) {
        KRLOG("KREventGroup", 6, "waittime failed, msgid:%d invalid!\n", msgId);
        return 0;
    }
    return ev->waittime(ms);
}

int CKREventGroup::post(uint32_t msgId) {
    CKREvent* ev = FindEvent(msgId);
    if (!ev) {
        KRLOG("KREventGroup", 6, "post failed, msgid:%d invalid!\n", msgId);
        return 0;
    }
    ev->post();
    return 1;
}
