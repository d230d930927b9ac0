/*
 * Builds reports whose wParam points into text they own, and hands reports to a receiver that may
 * already be gone. The pointers are taken after the strings are moved in, because a short string
 * keeps its characters inside the object.
 */
#include "KRReport.h"

std::unique_ptr<CKRReport> CKRReport::Text(uint32_t message, std::string text, intptr_t lParam) {
    auto r = std::make_unique<CKRReport>(message, 0, lParam);
    r->m_text[0] = std::move(text);
    r->m_wParam = reinterpret_cast<uintptr_t>(r->m_text[0].c_str());
    return r;
}

std::unique_ptr<CKRReport> CKRReport::TextPair(uint32_t message, std::string first, std::string second,
                                               intptr_t lParam) {
    auto r = std::make_unique<CKRReport>(message, 0, lParam);
    r->m_text[0] = std::move(first);
    r->m_text[1] = std::move(second);
    r->m_pair[0] = r->m_text[0].c_str();
    r->m_pair[1] = r->m_text[1].c_str();
    r->m_wParam = reinterpret_cast<uintptr_t>(r->m_pair);
    return r;
}

bool CKRReportOwner::Post(std::unique_ptr<CKRReport> report) const {
    // The locked pointer keeps the receiver alive until OnReport returns.
    std::shared_ptr<IKRReportReceiver> r = m_receiver.lock();
    if (!r) return false;
    r->OnReport(std::move(report));
    return true;
}
