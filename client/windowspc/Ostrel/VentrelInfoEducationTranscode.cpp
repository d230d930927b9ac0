// Courseware transcoding: the job queue and its worker, the converter runs,
// and the "coursesFile" steps that register a converted file.
//
// The converter is a child in a process group of its own, read through a
// pipe line by line. Cancelling wakes the reader at once and ends that group
// only: never a process we did not start.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRPlatform.h"
#include "KRTiming.h"
#include "VentrelInfoEducation.h"

using transcode::LineKind;

// The job list and what the worker shares with the object. The worker
// touches only this block, its job and the message posts.
struct CVentrelInfoEducation::TranscodeQueue {
    // Not held while a converter runs, so adding or cancelling a job does not wait for a
    // conversion to finish.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<TranscodeJob>> list;  // guarded by mu
    // Borrowed from the worker, which owns the job. It is cleared under mu before the job is
    // handed to the main window, so a cancel cannot reach a job that has been given away.
    TranscodeJob* running = nullptr;                 // guarded by mu; the worker's
    std::thread thread;                              // the object's side only
    bool active = false;                             // guarded by mu: the worker has not ended
    std::atomic<bool> stop{false};
    // Atomic because the loop reading the converter's output checks it without holding mu.
    std::atomic<bool> cancel{false};
    std::string converter;                // guarded by mu
    std::function<uint32_t()> clock;      // guarded by mu
    // Non-blocking on purpose: DrainWake reads until nothing is left and would hang on a blocking
    // descriptor.
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    ~TranscodeQueue() {
        if (wakeFd >= 0) close(wakeFd);
    }
};

// A converter run without a job (RunConverter with `async`).
struct CVentrelInfoEducation::ConverterRecord {
    std::thread thread;
    // Set by RunConverter before the thread starts and cleared as the thread's last step. While it
    // is true, another async run is refused.
    std::atomic<bool> running{false};
    std::atomic<bool> cancel{false};
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    ~ConverterRecord() {
        if (wakeFd >= 0) close(wakeFd);
    }
};

namespace {

// Raises the eventfd counter, which keeps the descriptor readable until it is drained. A wake sent
// before the reader starts to wait is therefore not lost.
void Wake(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

// One successful read resets the counter to zero, however many wakes were added; the next read
// fails and ends the loop.
void DrainWake(int fd) {
    if (fd < 0) return;
    uint64_t v;
    while (read(fd, &v, sizeof v) > 0) {
    }
}

// Only Stopped means that a line gave a verdict. ConvertJob treats NotStarted and Ended as
// failures.
enum class RunEnd {
    NotStarted,
    Stopped,    // a line ended the run
    Ended,      // the output ended
    Cancelled,  // the group was ended
};

// Runs the converter, handing each whole line to `onLine` until it answers
// true, the output ends, or `cancel` is set (`wakeFd` wakes the wait). The
// child and its group never outlive the call.
template <class OnLine>
RunEnd RunConverterLines(const std::string& path, const std::vector<std::string>& args, int wakeFd,
                         const std::atomic<bool>* cancel, OnLine&& onLine) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    // By convention the first argument is the program itself; the converter's own arguments
    // follow.
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    int pid = -1;
    int fd = -1;
    const int err = krplat::SpawnGroupPiped(path, argv, &pid, &fd);
    if (err != 0) {
        KRLOG("RunConverter", 6, "cannot start %s: %s\n", path.c_str(), strerror(err));
        return RunEnd::NotStarted;
    }
    transcode::LineSplitter split;
    bool stopped = false;
    // One read can hold several lines. Once a line has ended the run, the others from the same
    // chunk are ignored, so they cannot change the verdict.
    auto handle = [&](std::string_view line) {
        if (!stopped && onLine(line)) stopped = true;
    };
    // A poll error leaves the loop with this value as well, so a run whose output could not be
    // followed counts as having given no verdict.
    RunEnd end = RunEnd::Ended;
    char buf[512];
    for (;;) {
        // Checked before each wait, so a cancel set earlier takes effect even when more output is
        // ready.
        if (cancel && cancel->load()) {
            end = RunEnd::Cancelled;
            break;
        }
        // The wait has no time limit, which is why a cancel needs a wake too. Without a wake
        // descriptor, poll is given just the pipe.
        pollfd pf[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int n = poll(pf, wakeFd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            KRLOG("RunConverter", 7, "poll: %s\n", strerror(errno));
            break;
        }
        if (wakeFd >= 0 && (pf[1].revents & POLLIN)) {
            // Without draining, the descriptor would stay readable and poll would return at once,
            // over and over.
            DrainWake(wakeFd);
            continue;  // the cancel flag is looked at first
        }
        // A hang-up also leads to a read, so output still in the pipe is taken before the end is
        // noticed.
        if (!(pf[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // The last line may lack a line break; Finish hands it over, and it can still decide
            // the run.
            split.Finish(handle);
            if (stopped) end = RunEnd::Stopped;
            break;
        }
        split.Feed(buf, static_cast<size_t>(r), handle);
        if (stopped) {
            end = RunEnd::Stopped;
            break;
        }
    }
    // Closing the read end first means a child that is still writing gets an error and does not
    // block on a full pipe while its group is being ended.
    close(fd);
    krplat::EndChildGroup(pid, KRGetTiming().transcodeKillGraceMs, end == RunEnd::Cancelled);
    return end;
}

// The job is only lent here, as the worker still owns it; the receiver must not free it. Ownership
// passes later, with TRANSCODE_STATUS_ENDED.
void PostStatus(WPARAM status, TranscodeJob* job) {
    PostMainWndMessage(WM_TRANSCODE_STATUS, status, reinterpret_cast<LPARAM>(job));
}

// Converts one job; its byStatus.
uint8_t ConvertJob(CVentrelInfoEducation::TranscodeQueue& q, TranscodeJob* job, const std::string& converter) {
    uint8_t status = TRANSCODE_FAILED;
    const RunEnd end = RunConverterLines(
        converter, transcode::ConverterArguments(job->bVideo != 0, job->pszSource, job->pszOutput), q.wakeFd,
        &q.cancel, [&](std::string_view line) {
            const transcode::ConverterLine l = transcode::ParseConverterLine(line);
            switch (l.kind) {
                case LineKind::Success:
                    status = TRANSCODE_DONE;
                    return true;
                case LineKind::Failure:
                    status = TRANSCODE_FAILED;
                    return true;
                case LineKind::Duration:
                    // Kept on the job for later: step 3 of UploadCoursesFile sends it to the web
                    // service.
                    job->nDuration = l.value;
                    break;
                case LineKind::EncodeTime:
                    job->nEncodeTime = l.value;
                    PostStatus(TRANSCODE_STATUS_PROGRESS, job);
                    break;
                default:
                    break;
            }
            return false;
        });
    // A cancel wins over whatever was parsed. Output that ends without a success or failure line
    // counts as failed, for example when the converter dies halfway.
    if (end == RunEnd::Cancelled) return TRANSCODE_CANCELLED;
    if (end != RunEnd::Stopped) return TRANSCODE_FAILED;
    return status;
}

// Holds its own reference to the queue, so the queue outlives the worker. mu is held except while
// waiting, converting and posting.
void TranscodeThreadProc(std::shared_ptr<CVentrelInfoEducation::TranscodeQueue> q) {
    const KRTimingProfile t = KRGetTiming();
    int idle = 0;
    uint32_t lastKey = 0;
    std::unique_lock<std::mutex> lk(q->mu);
    // The worker ends after this many empty waits in a row; a finished job resets the count. With
    // 3 turns of 1000 ms it would go after about 3 seconds without work.
    while (!q->stop && idle < t.transcodeIdleTurns) {
        if (q->list.empty()) {
            q->cv.wait_for(lk, std::chrono::milliseconds(t.transcodeTakeMs),
                           [&] { return q->stop.load() || !q->list.empty(); });
            // The wait ended by timeout or by a stop. The loop condition tells the two apart on
            // the next pass.
            if (q->list.empty()) {
                ++idle;
                continue;
            }
            if (q->stop) break;
        }
        std::unique_ptr<TranscodeJob> job = std::move(q->list.front());
        q->list.pop_front();
        // Cleared before the job becomes visible, so no cancel for it is lost.
        q->cancel = false;
        DrainWake(q->wakeFd);
        q->running = job.get();
        // Copied under mu, so SetConverterPath and SetTranscodeClock affect the next job, not the
        // one under way.
        const std::string converter = q->converter;
        const std::function<uint32_t()> clock = q->clock;
        lk.unlock();

        if (job->unKey == 0) {
            // Only keys chosen here count: a caller's key (a record id) must
            // not bring back a time key, and with it an output file, in use.
            const uint32_t now = clock ? clock() : static_cast<uint32_t>(time(nullptr));
            // Keeps chosen keys rising even when the clock stands still or goes back: with a last
            // key of 1000 and a clock still at 1000, this job gets 1001 and the next 1002.
            job->unKey = now > lastKey ? now : lastKey + 1;
            lastKey = job->unKey;
        }
        // Built from the key, so the key has to be settled first.
        job->pszOutput = transcode::OutputPathFor(job->pszSource, job->unKey);
        KRLOG("TranscodeThreadProc", 0, "transcode %s -> %s\n", job->pszSource.c_str(), job->pszOutput.c_str());
        PostStatus(TRANSCODE_STATUS_STARTED, job.get());
        job->byStatus = ConvertJob(*q, job.get(), converter);

        lk.lock();
        q->running = nullptr;
        lk.unlock();
        TranscodeJob* p = job.release();
        // A successful post passes the job to the main window; after a failed one it is deleted
        // here. It must not be touched after this point.
        if (!PostMainWndMessage(WM_TRANSCODE_STATUS, TRANSCODE_STATUS_ENDED, reinterpret_cast<LPARAM>(p),
                                krgui::FreeDelete<TranscodeJob>))
            delete p;
        idle = 0;
        lk.lock();
    }
    // mu is still held from the last look at the list. AddTranscodeItem thus finds either a worker
    // that will look again or one marked as ended, and no job is left between the two.
    q->stop = true;
    q->active = false;
}

}  // namespace

// Jobs ---------------------------------------------------------------------------------

void CVentrelInfoEducation::AddTranscodeItem(TranscodeJob* job) {
    if (!job) return;
    if (!m_transcode) {
        m_transcode = std::make_shared<TranscodeQueue>();
        m_transcode->converter = krplat::ProgramFolder() + "/ffmpeg";
    }
    TranscodeQueue& q = *m_transcode;
    std::unique_lock<std::mutex> lk(q.mu);
    // From here on the queue owns the job, and the caller must not free it.
    q.list.emplace_back(job);
    if (q.active) {
        lk.unlock();
        q.cv.notify_all();
        return;
    }
    // The last worker ended by itself; it is joined before the next starts.
    std::thread old = std::move(q.thread);
    // Set before mu is released, so that another add meanwhile just queues its job and no second
    // worker starts. stop is reset because an ended worker leaves it true.
    q.active = true;
    q.stop = false;
    lk.unlock();
    if (old.joinable()) old.join();
    try {
        std::thread t(TranscodeThreadProc, m_transcode);
        lk.lock();
        q.thread = std::move(t);
    } catch (const std::system_error& e) {
        KRLOG("AddTranscodeItem", 6, "cannot start the worker: %s\n", e.what());
        lk.lock();
        // The job stays in the list. With active false again, the next add tries to start a
        // worker, which would then take both jobs.
        q.active = false;
        lk.unlock();
        ShowMsgBox("启动多媒体转码线程失败!", "提示@10", 0x40000);
    }
}

// A running job is only flagged, and its worker posts the end message; a waiting one is removed
// and reported here. False means the key matched neither. Jobs queued with key 0 get their real
// key once the worker takes them, so until then only 0 matches.
bool CVentrelInfoEducation::CancelTranscodeItem(uint32_t key) {
    if (!m_transcode) return false;
    TranscodeQueue& q = *m_transcode;
    std::unique_ptr<TranscodeJob> removed;
    {
        std::lock_guard<std::mutex> lk(q.mu);
        if (q.running && q.running->unKey == key) {
            // The flag has to be set before the wake, since the reader looks at it right after
            // waking.
            q.cancel = true;
            Wake(q.wakeFd);
            return true;
        }
        for (auto it = q.list.begin(); it != q.list.end(); ++it) {
            if ((*it)->unKey == key) {
                removed = std::move(*it);
                q.list.erase(it);
                break;
            }
        }
    }
    if (!removed) return false;
    removed->byStatus = TRANSCODE_CANCELLED;
    TranscodeJob* p = removed.release();
    // The same message the worker sends, with the same passing of ownership, so the window handles
    // both endings alike.
    if (!PostMainWndMessage(WM_TRANSCODE_STATUS, TRANSCODE_STATUS_ENDED, reinterpret_cast<LPARAM>(p),
                            krgui::FreeDelete<TranscodeJob>))
        delete p;
    return true;
}

// No default path is needed for a new queue, as it is set right below. AddTranscodeItem fills in
// its default only when it makes the queue itself, so a path given early is kept.
void CVentrelInfoEducation::SetConverterPath(const std::string& path) {
    if (!m_transcode) m_transcode = std::make_shared<TranscodeQueue>();
    std::lock_guard<std::mutex> lk(m_transcode->mu);
    m_transcode->converter = path;
}

// The default converter is filled in here because AddTranscodeItem will find a queue and skip that
// step. The clock is called on the worker thread without mu held.
void CVentrelInfoEducation::SetTranscodeClock(std::function<uint32_t()> clock) {
    if (!m_transcode) {
        m_transcode = std::make_shared<TranscodeQueue>();
        m_transcode->converter = krplat::ProgramFolder() + "/ffmpeg";
    }
    std::lock_guard<std::mutex> lk(m_transcode->mu);
    m_transcode->clock = std::move(clock);
}

// Ends the async run first, then the queue, and blocks until both threads are gone. Jobs still
// waiting are destroyed on return without an end message.
void CVentrelInfoEducation::StopTranscoding() {
    if (m_converterRun) {
        m_converterRun->cancel = true;
        Wake(m_converterRun->wakeFd);
        if (m_converterRun->thread.joinable()) m_converterRun->thread.join();
        m_converterRun->cancel = false;
    }
    if (!m_transcode) return;
    TranscodeQueue& q = *m_transcode;
    std::thread t;
    std::deque<std::unique_ptr<TranscodeJob>> left;
    {
        std::lock_guard<std::mutex> lk(q.mu);
        // The worker clears cancel under mu as it takes a job. Setting both flags under mu means
        // it either took the job earlier and sees the cancel, or sees the stop and takes no more.
        q.stop = true;
        q.cancel = true;
        t = std::move(q.thread);
        left.swap(q.list);
    }
    // The worker may be waiting in poll or on the condition variable, so both are signalled.
    Wake(q.wakeFd);
    q.cv.notify_all();
    if (t.joinable()) {
        // The worker ends its converter within the kill grace; a longer wait
        // is logged and still waited for.
        const auto start = std::chrono::steady_clock::now();
        t.join();
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(2000))
            KRLOG("StopTranscoding", 0, "TerminateThread %s = %d\n", "transcode", 1);
    }
}

// Converter runs without a job --------------------------------------------------------------

bool CVentrelInfoEducation::RunConverter(const std::string& program, const std::vector<std::string>& arguments,
                                         bool async, HWND window, int kind) {
    // A bare name is looked up in the program folder; one containing a slash is used as it stands.
    const std::string path = program.find('/') == std::string::npos ? krplat::ProgramFolder() + "/" + program
                                                                     : program;
    if (!async) {
        bool ok = false;
        // Blocks the caller and cannot be cancelled, as it has neither a flag nor a wake
        // descriptor. True needs a success line.
        RunConverterLines(path, arguments, -1, nullptr, [&](std::string_view line) {
            const LineKind k = transcode::ParseConverterLine(line).kind;
            ok = k == LineKind::Success;
            return k == LineKind::Success || k == LineKind::Failure;
        });
        return ok;
    }
    if (!m_converterRun) m_converterRun = std::make_shared<ConverterRecord>();
    ConverterRecord& rec = *m_converterRun;
    if (rec.running) return false;
    // The previous thread has finished its work but still has to be joined before its object can
    // take a new one.
    if (rec.thread.joinable()) rec.thread.join();
    rec.running = true;
    rec.cancel = false;
    DrainWake(rec.wakeFd);
    // The thread keeps its own reference, so the flags and the wake descriptor last as long as it
    // uses them.
    auto shared = m_converterRun;
    try {
        rec.thread = std::thread([shared, path, arguments, window, kind] {
            bool ok = false;
            const auto post = [&](WPARAM w, LPARAM l) { krgui::PostMessage(window, WM_TRANSCODE_RESULT, w, l); };
            RunConverterLines(path, arguments, shared->wakeFd, &shared->cancel, [&](std::string_view line) {
                const transcode::ConverterLine l = transcode::ParseConverterLine(line);
                switch (l.kind) {
                    case LineKind::Success:
                        ok = true;
                        return true;
                    case LineKind::Failure:
                        post(static_cast<WPARAM>(kind) | 0x10000, 0);
                        return true;
                    case LineKind::Complete:
                        post(static_cast<WPARAM>(kind) | 0x10100, l.value);
                        return false;
                    default:
                        return false;
                }
            });
            post((static_cast<WPARAM>(ok ? 1 : 0) << 8) | static_cast<WPARAM>(kind), 0);
            // Cleared after the final message has been posted, so a new run cannot start before
            // this one has reported.
            shared->running = false;
        });
    } catch (const std::system_error& e) {
        KRLOG("RunConverter", 6, "cannot start the thread: %s\n", e.what());
        rec.running = false;
        return false;
    }
    return true;
}

// "coursesFile" steps --------------------------------------------------------------------------

bool CVentrelInfoEducation::UploadCoursesFile(int step, TranscodeJob* job, const FtpItem* ftpItem, uint32_t tag) {
    // Only a teacher with a web reader in place may send these steps; for others nothing is
    // queued.
    if (GetLoginUserType() != MEMBER_KIND_TEACHER || !m_pHttpJsonReader) return false;
    const std::string psw = GetLoginUserPsw();
    const uint32_t tid = GetLoginUserUid();
    std::string q;
    // Each step checks the arguments it uses: 1 and 2 need the job, 3 needs both, and 4 needs just
    // the upload item. Steps 2 and 3 name the record by the job's key, step 4 by the item's key.
    switch (step) {
        case 1:
            if (!job) return false;
            q = lessonweb::CoursesFileAddQuery(m_szWebApiPath, job->byType, job->pszFileName, job->pszRemark,
                                               m_unCoursesId, m_unLessonId, tid, psw.c_str());
            break;
        case 2:
            if (!job) return false;
            q = lessonweb::CoursesFileEncodeQuery(m_szWebApiPath, job->unKey, m_unCoursesId, tid, psw.c_str());
            break;
        case 3:
            if (!job || !ftpItem) return false;
            q = lessonweb::CoursesFileUpQuery(m_szWebApiPath, job->unKey, static_cast<uint32_t>(job->nDuration.load()),
                                              static_cast<uint32_t>(ftpItem->fileSize), m_unCoursesId, tid,
                                              psw.c_str());
            break;
        case 4:
            if (!ftpItem) return false;
            q = lessonweb::CoursesFileCompleteQuery(m_szWebApiPath, static_cast<uint32_t>(ftpItem->key),
                                                    ftpItem->remotePath, static_cast<uint32_t>(ftpItem->fileSize),
                                                    m_unCoursesId, tid, psw.c_str());
            break;
        default:
            return false;
    }
    // Step 1 too: the record id it gives is read where its result arrives,
    // so the GUI thread never waits on the web service for it.
    auto r = NewRequest(q, kWebFuncCoursesFile);
    // The step travels with the request, so that CoursesFileRecordId can recognise the reply to
    // step 1.
    r->dwExtra = static_cast<uintptr_t>(step);
    r->dwSpare1 = tag;
    AddWebAccessItem(std::move(r));
    return true;
}

// Gives the new record's id from "rec.id" in a successful step 1 reply. Other functions, other
// steps, failed requests and error replies give 0.
uint32_t CVentrelInfoEducation::CoursesFileRecordId(const JsonReaderParam& result) {
    if (result.byFuncNum != kWebFuncCoursesFile || result.dwExtra != 1 || !(result.byFlags & JRP_SUCCEEDED) ||
        GetReplyError(result.jsonValue) != 0)
        return 0;
    return JsonToUInt(JsonMember(JsonMember(result.jsonValue, "rec"), "id"));
}
