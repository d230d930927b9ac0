#pragma once
// The virtual printer: a print server queue whose backend keeps each job as
// a PDF in the user's spool folder, and the printing of documents to it.
// Where the queue does not exist, office documents go straight through the
// office suite to a PDF in the same folder.
//
// Every operation runs on the conversion's worker; ClearForJobsPrinterList,
// StopSpoolService and StartSpoolService may also be called from the main
// thread while the worker waits (the print server serialises its queue).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KRPrintHelper.h"
#include "KRWindow.h"
#include "NoteGsid.h"

class CNoteDocimgUpdata;

// The queue's name (print server names hold no blanks) and its description.
extern const char* const kVirtualPrinterName;
extern const char* const kVirtualPrinterInfo;
// The device URI that keeps jobs in each owner's own spool folder.
extern const char* const kVirtualPrinterUri;
// The queue's operation policy (pellmark-policy.conf beside the program):
// only a user the print server authenticated creates a job.
extern const char* const kVirtualPrinterPolicy;

class CNotePrinterOperate {
public:
    CNotePrinterOperate();
    // Stops a running conversion and joins its worker (short: every wait of
    // the worker tests the running flag).
    ~CNotePrinterOperate();
    CNotePrinterOperate(const CNotePrinterOperate&) = delete;
    CNotePrinterOperate& operator=(const CNotePrinterOperate&) = delete;

    // 1 while the conversion shall go on; cleared from any thread to stop it.
    std::atomic<int>& RunningFlag() { return m_running; }

    // 1 when the print server knows the queue.
    int CheckSpecifyPrinter();
    // Adds the queue, with its policy, when the backend is installed, the
    // print server has the policy and this user may administer it;
    // otherwise logs why. Always 1.
    int InstallVirtualPrinter();
    // Points the queue, and every queue whose name begins with its name, at
    // the backend, gives it the queue's policy and lets it accept and print
    // jobs, where allowed. 0 when
    // the print server cannot be asked.
    int CheckRedirectionPrinterReg();
    // Copies the spool folder into `buffer`; leaves it unchanged (and logs)
    // when the text does not fit. 1 when copied.
    int GetSpoolDirectory(char* buffer, size_t size) const;
    const std::string& SpoolDirectory() const { return m_spoolDir; }
    // The folder the backend writes this user's jobs to, when the queue's
    // device URI names another than the default ($XDG_DATA_HOME/kredu/spool).
    void SetSpoolDirectory(const std::string& folder) { m_spoolDir = folder; }

    // Makes `name` this user's default printer and writes the previous
    // default into `previous` (unchanged when `name` already is the
    // default); the object keeps it too, for RestoreDefaultPrinter. An empty
    // `name` drops the user's own choice. 1 done, 0 failed.
    int SwapDefaultPrinter(const std::string& name, std::string* previous);
    // Puts back the default that the last swap replaced; 1 when nothing was
    // left to restore or it was restored.
    int RestoreDefaultPrinter();

    // Nothing here needs the print server restarted, and a user program may
    // not do it: both log that and return 1.
    int StopSpoolService();
    int StartSpoolService();

    // Cancels and removes this user's jobs on the queue (the queue is shared
    // with other users, whose jobs stay).
    void ClearForJobsPrinterList();
    // Polls this user's jobs every 100 ms until at least one exists and all
    // have ended, or until the running flag clears.
    void WaitForJobsPrinter();

    // Deletes every file of the spool folder.
    void DeleteSpoolFiles();
    // Deletes every "*.pdf" of the spool folder and keeps the names of those
    // that could not be deleted as stale.
    void DeleteSpoolFilesKeepStale();
    const std::vector<std::string>& StaleSpoolNames() const { return m_staleSpoolNames; }
    // The spool file of the job this object's own last print created ("ID.pdf",
    // or the "ID-N.pdf" the backend chose beside an old file), skipping stale
    // names; after a print without the queue, the office suite's PDF. Empty
    // when there is none: a file of any other job, whoever made it, is never
    // taken.
    std::string GetSpecifySpoolFileName();
    // The job id the last print to the queue returned; 0 before one.
    int LastJobId() const { return m_lastJob; }

    // Prints a Word, Excel or PowerPoint document through the office suite:
    // 0 printed, 2 not such a document, 4 the office suite is missing or
    // failed, 7 stopped.
    int PrintByOffice(const std::string& file);
    // Prints a file the way its type prints: 0 printed, 3 failed, 4 nothing
    // prints this type, 7 stopped.
    int SendDocumentToPrinterInCurrentDesktop(const std::string& file);

    // Conversion -------------------------------------------------------------
    // Progress goes to the notify window as posted WM_NOTE_CONVERT_PROGRESS
    // (kind, value): 2 a step began, 3 done with the page count, 4 ended
    // with an error code (7: stopped), 6 a page was written.
    enum Report { kStep = 2, kDone = 3, kFailed = 4, kPage = 6 };

    // Starts converting `source` into a new page folder below `storeFolder`
    // on a worker: 1 started; 0 for an empty text or while a worker runs.
    int PrinterDocument(const std::string& source, const std::string& storeFolder);
    // Stops the conversion and cancels this user's jobs on the queue; does
    // not wait. Returns 1.
    int CancelPrinter();
    // 1 when the print has produced its job (or, without a queue, its PDF);
    // else stops the conversion and returns 0 at once.
    int CheckDocumentPrintSuccessOrExit();
    void SetPrinterUsedStatic(int used);
    int GetPrinterUsedStatic() const { return m_used; }
    void SetNotifyWnd(HWND hwnd) { m_notify.store(hwnd); }
    void SetDocumentName(const char* name) {
        if (name) m_documentName = name;
    }
    const std::string& GetDocumentName() const { return m_documentName; }
    uint64_t GetDocumentGSID() const { return m_id.Value(); }
    // The page folder of the last finished conversion.
    std::string GetPageFolder() const;
    // The page exchange (g_DocumentUpdate by default).
    void SetExchange(CNoteDocimgUpdata* exchange) { m_exchange = exchange; }
    // The page callback of the spool file's split: kind 6 with the page.
    static int PageCallback(void* object, int kind, int low, int high);
    // 1 for ".ppt" and ".pptx", in any case.
    static int IsPresentationName(const std::string& name);

private:
    using OfficeRun = krprint::OfficeRun;
    void ReportProgress(int kind, int value);
    void Worker(std::string source, std::string store);
    // Steps of the conversion of `file`; the end code (0 done).
    int Convert(const std::string& file, std::string* pageFolder, int* pageCount);
    int JobSeenSinceClear();
    // Runs the office suite on `file` (an absolute path): prints it on the
    // queue when `toQueue`, else converts it to a PDF in the spool folder.
    OfficeRun RunOffice(const std::string& file, bool toQueue);
    // Sleeps `ms` in short steps; false when the running flag cleared.
    bool PauseWhileRunning(int ms);

    std::atomic<int> m_running{1};
    // The worker has not yet ended. The running flag cannot tell: it stays
    // set after a conversion, as the uploads it queued go on under it.
    std::atomic<bool> m_workerBusy{false};
    std::string m_spoolDir;
    std::vector<std::string> m_staleSpoolNames;
    // The office suite's PDF of the last print without the queue.
    std::string m_fallbackSpoolFile;
    // The job the last print to the queue created.
    int m_lastJob = 0;
    bool m_swapped = false;
    std::string m_previousDefault;

    int m_used = 0;
    std::atomic<HWND> m_notify{0};
    std::string m_documentName;
    GSID m_id;
    CNoteDocimgUpdata* m_exchange;
    mutable std::mutex m_resultLock;
    std::string m_pageFolder;
    int m_pageCount = 0;
    // Set once the print has produced its PDF without a queue; the highest
    // job id of this user on the queue when it was cleared.
    std::atomic<int> m_fallbackPrinted{0};
    std::atomic<int> m_jobFloor{0};
    std::atomic<int> m_queueMode{0};
    std::thread m_worker;
};
