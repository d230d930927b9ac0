// The conversion of a document into page pictures: the worker that prints a
// private copy to the virtual printer, splits the spool PDF into pages and
// queues their upload, and its reports to the document list.
#include <cups/cups.h>
#include <stdlib.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "KRLog.h"
#include "KRPlatform.h"
#include "KRWndMessages.h"
#include "NoteDocimgUpdata.h"
#include "NotePrinterOperate.h"
#include "NoteSpoolFileOp.h"

namespace {

const char kModule[] = "CNotePrinterOperate";
namespace fs = std::filesystem;

// A dot counts only after the last slash, so "/a.b/file" gives an empty string and "/x/Talk.PPTX"
// gives ".pptx". The dot stays in the result, and IsPresentationName compares with it.
std::string LowerExt(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = name.substr(dot);
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The highest job id of this user on the queue, ended jobs included.
int HighestOwnJob() {
    cups_job_t* jobs = nullptr;
    // The 1 asks for this user's own jobs. An empty queue and a failed query both end as 0, which
    // lies below every real job id.
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kVirtualPrinterName, 1, CUPS_WHICHJOBS_ALL);
    int top = 0;
    for (int i = 0; i < n; ++i) top = std::max(top, jobs[i].id);
    if (n > 0) cupsFreeJobs(n, jobs);
    return top;
}

}  // namespace

// The flag is cleared first so that the worker's loops and checks end early. The join then has to
// finish before the members go, because the worker uses them through this object.
CNotePrinterOperate::~CNotePrinterOperate() {
    m_running.store(0);
    if (m_worker.joinable()) {
        KRLOG(kModule, 0, "m_ThreadHandle Start\n");
        m_worker.join();
        KRLOG(kModule, 0, "m_ThreadHandle End\n");
    }
}

int CNotePrinterOperate::IsPresentationName(const std::string& name) {
    const std::string ext = LowerExt(name);
    return ext == ".ppt" || ext == ".pptx";
}

void CNotePrinterOperate::SetPrinterUsedStatic(int used) {
    KRLOG(kModule, 0, "SetPrinterUsedStatic(%d)\n", used);
    m_used = used;
}

std::string CNotePrinterOperate::GetPageFolder() const {
    std::lock_guard<std::mutex> lk(m_resultLock);
    return m_pageFolder;
}

// Returns 1 once a worker has started, and 0 for an empty path, a worker still running or a thread
// that could not be created. The id, the flag and the old result are reset before the thread
// starts, so the worker never sees the previous conversion's values.
int CNotePrinterOperate::PrinterDocument(const std::string& source, const std::string& storeFolder) {
    if (source.empty() || storeFolder.empty()) return 0;
    if (m_worker.joinable()) {
        // A worker that has ended is joined; one that still runs refuses.
        if (m_workerBusy.load()) return 0;
        m_worker.join();
    }
    m_id = GsidNow();
    m_running.store(1);
    {
        std::lock_guard<std::mutex> lk(m_resultLock);
        m_pageFolder.clear();
        m_pageCount = 0;
    }
    // Set here and not in the worker: a second call arriving before the thread got going would
    // otherwise find it joinable but not busy, and block in join for the whole conversion.
    m_workerBusy.store(true);
    try {
        m_worker = std::thread([this, source, storeFolder] {
            Worker(source, storeFolder);
            m_workerBusy.store(false);
        });
    } catch (const std::system_error&) {
        m_workerBusy.store(false);
        KRLOG(kModule, 6, "Create Thread Invalid.\n");
        return 0;
    }
    return 1;
}

// Does not wait for the worker, which sees the cleared flag at its next check and reports kFailed
// with 7. Purging the queue also drops a job that is already printing.
int CNotePrinterOperate::CancelPrinter() {
    m_running.store(0);
    ClearForJobsPrinterList();
    KRLOG(kModule, 0, "Print Document User Cancel\n");
    StopSpoolService();
    StartSpoolService();
    return 1;
}

// Ids are compared instead of counting jobs, so a job that has already finished still counts. With
// a floor of 41, job 42 gives 1. Without a queue, the PDF that RunOffice copied into the spool
// folder stands for the job.
int CNotePrinterOperate::JobSeenSinceClear() {
    if (m_fallbackPrinted.load()) return 1;
    if (!m_queueMode.load()) return 0;
    return HighestOwnJob() > m_jobFloor.load() ? 1 : 0;
}

int CNotePrinterOperate::CheckDocumentPrintSuccessOrExit() {
    if (JobSeenSinceClear()) return 1;
    KRLOG(kModule, 0, "CheckDocumentPrintSuccessOrExit EnumJobsA dwNeeded is 0\n");
    // The worker ends on its own once it sees the flag; nothing waits for it here.
    m_running.store(0);
    return 0;
}

// After a cancel only kFailed with 7 still goes out, so the document list gets no late step or
// page report for a conversion the user has stopped.
void CNotePrinterOperate::ReportProgress(int kind, int value) {
    const HWND notify = m_notify.load();
    if (!notify) return;
    if (!m_running.load() && !(kind == kFailed && value == 7)) return;
    krgui::PostMessage(notify, WM_NOTE_CONVERT_PROGRESS, static_cast<WPARAM>(kind), value);
}

// Packs two numbers into one message value: low 3 and high 12 give 12 * 65536 + 3 = 786435, with
// low cut to 16 bits. The result is the running flag, so it turns 0 after a cancel.
int CNotePrinterOperate::PageCallback(void* object, int kind, int low, int high) {
    auto* self = static_cast<CNotePrinterOperate*>(object);
    if (!self) {
        KRLOG(kModule, 0, "Upload Progress User Pointer is nil\n");
        return 1;
    }
    self->ReportProgress(kind, (high << 16) | (low & 0xFFFF));
    return self->m_running.load();
}

void CNotePrinterOperate::Worker(std::string source, std::string store) {
    // A job folder of this conversion's own, so that no other conversion
    // touches its copy; the office program's lock files land there too.
    const std::string temp = krplat::DataRoot() + "/DOCV/PrintTemp";
    std::error_code ec;
    fs::create_directories(temp, ec);
    std::string job = temp + "/jobXXXXXX";
    // Stays the source itself when the job folder or the copy cannot be made; the conversion then
    // works on the original document.
    std::string file = source;
    if (mkdtemp(job.data())) {
        const std::string copy = job + "/" + fs::path(source).filename().string();
        if (fs::copy_file(source, copy, fs::copy_options::none, ec)) file = copy;
    } else {
        job.clear();
    }
    std::string pageFolder = store;
    int pageCount = 0;
    const int code = Convert(file, &pageFolder, &pageCount);
    if (!job.empty()) {
        // Removed before the outcome is posted, after success and failure alike. An error here is
        // only logged and does not change the result.
        fs::remove_all(job, ec);
        if (ec) KRLOG(kModule, 6, "Delete TempFile Error.ErrCode := %d\n", ec.value());
    }
    if (code != 0) {
        // A cleared flag turns whatever code came back into 7, the one failure ReportProgress
        // still lets through after a cancel.
        ReportProgress(kFailed, m_running.load() ? code : 7);
        return;
    }
    {
        // Stored before kDone is posted, so whoever receives that message can already read the new
        // folder through GetPageFolder.
        std::lock_guard<std::mutex> lk(m_resultLock);
        m_pageFolder = pageFolder;
        m_pageCount = pageCount;
    }
    ReportProgress(kStep, 7);
    ReportProgress(kDone, pageCount);
}

// Returns 0 for success, 1 when the default printer could not be switched, 3 when no spool file or
// no page came out, and 7 when stopped; other codes come from the print step. The flag is tested
// again after each long step.
int CNotePrinterOperate::Convert(const std::string& file, std::string* pageFolder, int* pageCount) {
    m_fallbackPrinted.store(0);
    m_queueMode.store(0);
    if (!CheckSpecifyPrinter()) {
        ReportProgress(kStep, 1);
        InstallVirtualPrinter();
    }
    ReportProgress(kStep, 2);
    CheckRedirectionPrinterReg();
    // Without a queue no default is touched: the office program's PDF goes
    // straight into the spool folder.
    bool swapped = false;
    if (CheckSpecifyPrinter()) {
        std::string previous;
        // When the virtual printer already is the default, this succeeds without recording a swap,
        // and the restore at the end then changes nothing.
        if (!SwapDefaultPrinter(kVirtualPrinterName, &previous)) return 1;
        swapped = true;
        m_queueMode.store(1);
    }
    // Every end puts the user's default printer back.
    struct Restore {
        CNotePrinterOperate* self;
        bool on;
        ~Restore() {
            if (on) self->RestoreDefaultPrinter();
        }
    } restore{this, swapped};

    ClearForJobsPrinterList();
    DeleteSpoolFiles();
    // Taken after the clearing and before anything is printed, so a job that survived the clearing
    // does not pass for the new one.
    if (m_queueMode.load()) m_jobFloor.store(HighestOwnJob());
    ReportProgress(kStep, 3);
    StopSpoolService();
    StartSpoolService();
    // The second pass notes the PDFs that could not be deleted, so that GetSpecifySpoolFileName
    // does not take an old one for this document's output.
    DeleteSpoolFilesKeepStale();
    if (!m_running.load()) return 7;

    // Any failure but a stop goes on to the general route, including code 2 for a file that is no
    // office document, such as a PDF.
    if (PrintByOffice(file) != 0) {
        if (!m_running.load()) return 7;
        const int r = SendDocumentToPrinterInCurrentDesktop(file);
        if (r != 0) return m_running.load() ? r : 7;
    }
    if (!m_running.load()) return 7;
    ReportProgress(kStep, 4);
    KRLOG(kModule, 0, "SendDocument To Printer Over\n");

    const std::string spool = GetSpecifySpoolFileName();
    if (spool.empty()) return 3;
    KRLOG(kModule, 0, "GetSpecifySpoolFileName is %s\n", spool.c_str());
    ReportProgress(kStep, 6);

    CNoteSpoolFileOp op(spool, m_id.Low, m_id.High);
    std::vector<char> folder(4096, 0);
    // The buffer works both ways: it carries the store folder in, and the page folder is read from
    // it after the split.
    snprintf(folder.data(), folder.size(), "%s", pageFolder->c_str());
    const int split = op.SplitSpoolFile(folder.data(), folder.size(), &m_running, &PageCallback, this);
    if (!m_running.load()) return 7;
    // A spool file without a page is a failed conversion, not a document of
    // no pages.
    if (split == 0 || op.GetPageCount() <= 0) return 3;
    *pageFolder = folder.data();
    *pageCount = op.GetPageCount();
    KRLOG(kModule, 0, "Update Office PageImage:%s\n", file.c_str());

    // The record is inserted only after the upload call has returned with the flag still set, so a
    // cancel during the upload leaves no record of the document.
    if (m_exchange) {
        m_exchange->UploadPages(m_id, *pageFolder, "*.jpg", *pageCount, &m_running, m_notify.load());
        if (!m_running.load()) return 7;
        m_exchange->InsertDocumentRecord(m_id, *pageCount, IsPresentationName(m_documentName.empty() ? file : m_documentName));
        if (!m_running.load()) return 7;
    }
    // Reached on success only. After an earlier return the spool files stay until the next
    // conversion clears the folder.
    DeleteSpoolFiles();
    return 0;
}
