#pragma once
// Reports of a worker (a transfer thread) to its owner. A report is a
// window message (number, wParam, lParam) whose texts the report owns, so
// it stays valid after the worker went on; whoever ends up with the report
// frees it, a report nobody takes is freed where it is dropped.
//
// The owner is a receiver object. Where the owner is a window, a receiver
// of the GUI layer posts each report to it; one that lives without windows
// (a download thread, a test) handles it on the worker thread and must not
// block.

#include <cstdint>
#include <memory>
#include <string>

class CKRReport {
public:
    CKRReport(uint32_t message, uintptr_t wParam, intptr_t lParam)
        : m_message(message), m_wParam(wParam), m_lParam(lParam) {}
    virtual ~CKRReport() = default;
    CKRReport(const CKRReport&) = delete;
    CKRReport& operator=(const CKRReport&) = delete;

    // wParam points at an owned copy of `text` (a "const char*").
    static std::unique_ptr<CKRReport> Text(uint32_t message, std::string text, intptr_t lParam = 0);
    // wParam points at two owned texts (a "const char* const[2]").
    static std::unique_ptr<CKRReport> TextPair(uint32_t message, std::string first, std::string second,
                                               intptr_t lParam = 0);

    uint32_t Message() const { return m_message; }
    uintptr_t WParam() const { return m_wParam; }
    intptr_t LParam() const { return m_lParam; }
    // The owned texts (empty when the report has none).
    const std::string& TextAt(int i) const { return m_text[i & 1]; }

private:
    uint32_t m_message;
    uintptr_t m_wParam;
    intptr_t m_lParam;
    std::string m_text[2];
    const char* m_pair[2] = {nullptr, nullptr};
};

class IKRReportReceiver {
public:
    virtual ~IKRReportReceiver() = default;
    // Takes the report over. Called on the worker's thread; must not block.
    virtual void OnReport(std::unique_ptr<CKRReport> report) = 0;

    // Questions the worker cannot answer itself. The defaults answer no.
    // May an existing file at `path` be replaced?
    virtual bool AskReplace(const std::string& path) {
        (void)path;
        return false;
    }
    // Credentials for a server (proxy false) or proxy that refused the
    // request; true to try again with what was filled in.
    virtual bool AskCredentials(bool proxy, std::string& user, std::string& password) {
        (void)proxy;
        (void)user;
        (void)password;
        return false;
    }
};

// The owner as a worker holds it: a receiver that may go away at any time.
// A report for a receiver that is gone is freed at once.
class CKRReportOwner {
public:
    CKRReportOwner() = default;
    explicit CKRReportOwner(std::weak_ptr<IKRReportReceiver> receiver) : m_receiver(std::move(receiver)) {}

    // The receiver while it lives, else null.
    std::shared_ptr<IKRReportReceiver> Lock() const { return m_receiver.lock(); }
    bool Exists() const { return !m_receiver.expired(); }
    // Hands the report over; false (and the report freed) without receiver.
    bool Post(std::unique_ptr<CKRReport> report) const;

private:
    std::weak_ptr<IKRReportReceiver> m_receiver;
};
