/*
 * Collects what a downloader reports and drives one download on the calling thread. ReportRecorder
 * stores the reports under a mutex, so a test can wait for one and read texts and numbers back
 * while the transfer still runs. RunDownload hands the downloader a finish event, starts it,
 * waits, closes it and only then reads the outcome.
 */
#pragma once
// A receiver that keeps every report of a downloader, and one download run
// to its end.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HttpFileDownloader.h"
#include "KRWndMessages.h"

class ReportRecorder : public IKRReportReceiver {
public:
    void OnReport(std::unique_ptr<CKRReport> report) override {
        std::lock_guard<std::mutex> lk(m_lock);
        m_reports.push_back(std::move(report));
        m_cv.notify_all();
    }
    bool AskReplace(const std::string&) override { return replace; }
    bool AskCredentials(bool proxy, std::string& user, std::string& password) override {
        askedProxy = proxy;
        ++credentialQuestions;
        // An empty giveUser means the owner declines; user and password are then left as they
        // came.
        if (giveUser.empty()) return false;
        user = giveUser;
        password = givePassword;
        return true;
    }

    // The texts of the reports with this number (the first text of each).
    std::vector<std::string> Texts(UINT message) const {
        std::lock_guard<std::mutex> lk(m_lock);
        std::vector<std::string> out;
        for (const auto& r : m_reports)
            if (r->Message() == message) out.push_back(r->TextAt(0));
        return out;
    }
    std::vector<intptr_t> LParams(UINT message) const {
        std::lock_guard<std::mutex> lk(m_lock);
        std::vector<intptr_t> out;
        for (const auto& r : m_reports)
            if (r->Message() == message) out.push_back(r->LParam());
        return out;
    }
    // wParam of WM_HTTPDL_FINISHED, -1 when none came.
    int FinishedWParam() const {
        std::lock_guard<std::mutex> lk(m_lock);
        for (const auto& r : m_reports)
            if (r->Message() == WM_HTTPDL_FINISHED) return static_cast<int>(r->WParam());
        return -1;
    }
    bool WaitFor(UINT message, int ms) const {
        std::unique_lock<std::mutex> lk(m_lock);
        // The predicate scans the stored reports first, so a report that came before the call ends
        // the wait at once.
        return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            for (const auto& r : m_reports)
                if (r->Message() == message) return true;
            return false;
        });
    }

    // These fields are not covered by m_lock: set the answers before the download starts and read
    // the counters after it has ended.
    bool replace = false;
    std::string giveUser, givePassword;
    bool askedProxy = false;
    int credentialQuestions = 0;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_cv;
    std::vector<std::unique_ptr<CKRReport>> m_reports;
};

struct DownloadRun {
    int started = 0;
    bool ended = false;  // the finish event came
    uint8_t completed = 0;
    std::string error;
};

// Runs one download with a finish event to its end (bounded).
inline DownloadRun RunDownload(HttpFileDownloader& dl, const HttpDownloadInit& init, int waitMs = 30000) {
    CKREvent finish;
    finish.create();
    dl.Close();
    dl.Init(init);
    dl.SetFinishEvent(&finish);
    DownloadRun run;
    run.started = dl.Download();
    if (run.started) run.ended = finish.waittime(static_cast<unsigned>(waitMs)) == 1;
    // finish is a local, so the downloader is closed and loses its pointer to the event before
    // this function returns.
    dl.Close();
    dl.SetFinishEvent(nullptr);
    run.completed = dl.IsCompleted();
    run.error = dl.GetErrorText();
    return run;
}
