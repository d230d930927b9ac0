// Courseware transcoding: the converter's lines, real conversions through
// our converter wrapper and the system's ffmpeg, a scripted stand-in for the
// failures (silence, "program exit!", a hang with a grandchild, split lines),
// cancelling, and the "coursesFile" steps against the fake web service.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "InfoBaseKit.h"
#include "KRTestChild.h"
#include "KRTestMedia.h"
#include "PeerProcess.h"
#include "VentrelInfoEducation.h"
#include "WebTestKit.h"

namespace {

using namespace std::chrono_literals;

// Holds values copied while a status message is handled. The job's own fields can change after
// that, so a test that needs the history must read these copies and not the job.
struct StatusSeen {
    WPARAM status;
    uint32_t key;
    int32_t encodeTime;
};

class TestLesson : public CVentrelInfoEducation {
public:
    // Records the box and returns 1 at once, so a refused web request can't leave a test waiting
    // for a click.
    int ShowMsgBox(const std::string& text, const std::string& caption, unsigned type) override {
        boxes.push_back({text, caption, type});
        return 1;
    }
    std::vector<ShownBox> boxes;
};

// Plays the stage window: keeps the ended jobs, hands web results back to
// the lesson object, and records the notices.
class StageWnd : public krgui::KRWnd<QObject> {
public:
    // What lParam owns depends on the message and, for jobs and FTP items, on wParam. Each branch
    // must keep, free or pass on its payload exactly as its sender expects, or the test leaks or
    // frees memory twice.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_TRANSCODE_STATUS) {
            auto* job = reinterpret_cast<TranscodeJob*>(lParam);
            statuses.push_back({wParam, job->unKey, job->nEncodeTime});
            // Only the ended status hands the job over. With the earlier statuses it is still in
            // use by the worker, so wrapping it in a unique_ptr there would delete it under a
            // running conversion.
            if (wParam == TRANSCODE_STATUS_ENDED) ended.emplace_back(job);
        } else if (message == WM_WEB_ACCESS_RESULT) {
            auto* r = reinterpret_cast<JsonReaderParam*>(lParam);
            webResults.push_back(r->dwExtra);
            // A dwExtra of 1 marks the answer to the first "coursesFile" step, and dwSpare1 brings
            // back the caller's tag. The id has to be read before the result goes to
            // OnWebAccessResult, because r must not be touched after that call.
            if (info && r->dwExtra == 1) records.emplace_back(r->dwSpare1, info->CoursesFileRecordId(*r));
            if (info)
                info->OnWebAccessResult(r);
            else
                delete r;
        } else if (message == WM_UPDATE_MEDIA_RECORD) {
            // The text is copied into a std::string first, as the heap block is released on the
            // next line.
            mediaRecords.emplace_back(wParam, reinterpret_cast<const char*>(lParam));
            krgui::FreeHeapText(lParam);
        } else if (message == WM_TRANSCODE_RESULT) {
            results.emplace_back(wParam, lParam);
        } else if (message == kFtpMessage && wParam == FTP_REPORT_FINISHED) {
            // The item in a finished report is kept, since the tests read its flags and final size
            // later.
            ftpFinished.emplace_back(reinterpret_cast<FtpItem*>(lParam));
        } else if (message == kFtpMessage && (wParam == FTP_REPORT_QUEUED || wParam == FTP_REPORT_TAKEN)) {
            // These reports are deleted on arrival, so the FtpItem each one carries must be a
            // different object from the one kept in ftpFinished.
            delete reinterpret_cast<FtpItem*>(lParam);
        } else if (message == kFtpMessage && wParam == FTP_REPORT_ERROR) {
            krgui::FreeHeapText(lParam);
        }
        return 0;
    }
    // Not owned. TearDown clears it before the lesson object is destroyed, and from then on web
    // results are deleted in WindowProc.
    CVentrelInfoEducation* info = nullptr;
    std::vector<StatusSeen> statuses;
    std::vector<std::unique_ptr<TranscodeJob>> ended;
    std::vector<uintptr_t> webResults;
    // Each first step's tag and the record id its result gives.
    std::vector<std::pair<uint32_t, uint32_t>> records;
    std::vector<std::pair<WPARAM, std::string>> mediaRecords;
    std::vector<std::pair<WPARAM, LPARAM>> results;
    std::vector<std::unique_ptr<FtpItem>> ftpFinished;
    static constexpr UINT kFtpMessage = 0x9200;
};

const std::string kStandIn = KR_STANDIN_CONVERTER;
const std::string kConverter = KR_CONVERTER;

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// Gone, or only a zombie waiting for its parent.
bool ProcessGone(int pid) {
    // Signal 0 delivers nothing; kill only reports whether the process can be found.
    if (kill(pid, 0) != 0) return true;
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold blanks or a ')', so the last ')'
    // is the reliable mark. In "123 (sleep) Z 1" it is at index 10 and the state letter at 12. If
    // the process vanishes before the read, the text is empty and the answer is false until the
    // next call.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Returns a raw pointer because AddTranscodeItem takes the job over; it comes back through the
// stage window's ended list. A key of 0 asks the lesson object to choose one from its clock.
TranscodeJob* NewJob(const std::string& source, bool video, uint32_t key = 0) {
    auto* j = new TranscodeJob;
    j->pszSource = source;
    j->bVideo = video ? 1 : 0;
    j->unKey = key;
    return j;
}

class TranscodeTest : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before the server is used.
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        // Starts from the current profile and shortens three waits, so the other timings stay as
        // WebTest::SetUp left them.
        KRTimingProfile t = KRGetTiming();
        t.transcodeTakeMs = 50;
        t.transcodeKillGraceMs = 300;
        t.infoWebTakeMs = 20;
        KRSetTiming(t);
        // The tests give AddTranscodeItem and UploadCoursesFile no window handle; making the stage
        // the main window is what lets their notices arrive here.
        g_hMainWnd = stage.GetSafeHwnd();
        reader = std::make_unique<CHttpJsonReader>(server.c_str());
        info = std::make_unique<TestLesson>();
        // The lesson object gets plain pointers to the reader and the login record, so both must
        // outlive it. TearDown destroys it first for that reason.
        info->SetHttpJsonReader(reader.get());
        info->SetGuestLoginInfo(&record);
        info->SetConverterPath(kStandIn);
        stage.info = info.get();
    }
    void TearDown() override {
        // The order matters: detach the lesson object, destroy it, then deliver what is still
        // queued while the window exists. Late web results then take the branch that deletes them
        // instead of calling into a destroyed object.
        stage.info = nullptr;
        info.reset();
        krtest::ProcessQueued();
        g_hMainWnd = 0;
        WebTest::TearDown();
    }
    // A stand-in input whose first line is the mode.
    std::string Input(const std::string& name, const std::string& mode) {
        const std::string p = dir + "/" + name;
        WriteText(p, mode + "\n");
        return p;
    }
    // Runs the system's ffmpeg with `args` to make a test clip.
    static void MakeClip(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-nostdin"};
        argv.insert(argv.end(), args.begin(), args.end());
        // ASSERT_EQ leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        ASSERT_EQ(KRRunCapture(argv, nullptr, 60s, true).exitCode, 0) << "the system's ffmpeg must be installed";
    }
    // These values reappear in the expected request targets: the course as cid=7, the lesson as
    // lid=88 and the user as tid=1001.
    void LogInTeacher() {
        record.sceneGuest.unUid = 1001;
        record.sceneGuest.bLogined = 1;
        record.SetPswDigest("e10adc3949ba59abbe56e057f20f883e");
        info->SetLoginUserType(MEMBER_KIND_TEACHER);
        info->SetCourseId(7);
        info->SetLessonId(88);
    }
    // Counts jobs handed back whatever their outcome, so callers still have to check byStatus.
    bool WaitEnded(size_t n, std::chrono::milliseconds limit = 10s) {
        return krtest::WaitFor([&] { return stage.ended.size() >= n; }, limit);
    }
    // Gives one job's statuses in order of arrival. Jobs that share a key would be mixed together,
    // so tests use distinct keys.
    std::vector<WPARAM> StatusesOf(uint32_t key) const {
        std::vector<WPARAM> out;
        for (const auto& s : stage.statuses)
            if (s.key == key) out.push_back(s.status);
        return out;
    }

    StageWnd stage;
    MemberRecord record;
    std::unique_ptr<CHttpJsonReader> reader;
    std::unique_ptr<TestLesson> info;
};

TEST(TranscodeText, LinesPathsAndArguments) {
    using transcode::LineKind;
    // The rows fix the parser's edge cases: the success text counts anywhere in a line, blanks
    // around a number and letters after it are ignored, a missing number gives 0, and 99999999999
    // is held at INT32_MAX. A "Process complete" line takes its value from the number in front,
    // here 42.
    struct Case {
        const char* line;
        LineKind kind;
        int32_t value;
    } cases[] = {
        {"Process successfully!", LineKind::Success, 0},
        {"x Process successfully! y", LineKind::Success, 0},
        {"Duration=125", LineKind::Duration, 125},
        {"  Duration= 7s", LineKind::Duration, 7},
        {"encode_time=3", LineKind::EncodeTime, 3},
        {"encode_time=", LineKind::EncodeTime, 0},
        {"encode_time=99999999999", LineKind::EncodeTime, INT32_MAX},
        {"program exit!", LineKind::Failure, 0},
        {"42 Process complete x!", LineKind::Complete, 42},
        {"frame=17", LineKind::Other, 0},
        {"", LineKind::Other, 0},
    };
    for (const auto& c : cases) {
        const auto l = transcode::ParseConverterLine(c.line);
        EXPECT_EQ(l.kind, c.kind) << c.line;
        EXPECT_EQ(l.value, c.value) << c.line;
    }

    // The output goes into the source's folder and is named after the key. A relative path gets
    // "./" in front, so a folder such as "-x" can't be read by the converter as an option.
    EXPECT_EQ(transcode::OutputPathFor("/a b/c.mp4", 7), "/a b/7.ts");
    EXPECT_EQ(transcode::OutputPathFor("/c.mp4", 7), "/7.ts");
    EXPECT_EQ(transcode::OutputPathFor("c.mp4", 7), "./7.ts");
    EXPECT_EQ(transcode::OutputPathFor("-x/c.mp4", 7), "./-x/7.ts");

    // Every split of a stream gives the same whole lines.
    const std::string stream = "Duration=5\r\nencode_time=1\n\nProcess successfully!";
    // The cuts at 0 and at the full length feed an empty piece. The cut at 11 falls between '\r'
    // and '\n', which must still end one line and not add an empty one.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        transcode::LineSplitter s;
        std::vector<std::string> lines;
        auto add = [&](std::string_view l) { lines.emplace_back(l); };
        s.Feed(stream.data(), cut, add);
        s.Feed(stream.data() + cut, stream.size() - cut, add);
        // The last line has no newline, so it comes out only through Finish. The empty line
        // between the two newlines is expected as well.
        s.Finish(add);
        EXPECT_EQ(lines, (std::vector<std::string>{"Duration=5", "encode_time=1", "", "Process successfully!"}))
            << cut;
    }

    // ffmpeg applies the options that stand between the input and the output path to the output,
    // so the order of this list is part of what is checked.
    const auto video = transcode::ConverterArguments(true, "/s.mp4", "/o.ts");
    EXPECT_EQ(video, (std::vector<std::string>{"-i", "/s.mp4", "-strict", "-2", "-vcodec", "h264", "-acodec", "aac",
                                               "-ac", "2", "-ar", "24000", "-ab", "24000", "-r", "8", "-b", "128000",
                                               "-s", "352x240", "/o.ts"}));
    // An audio job leaves out the picture options and asks for an audio rate of 64000 instead of
    // 24000.
    const auto audio = transcode::ConverterArguments(false, "/s.mp3", "/o.ts");
    EXPECT_EQ(audio, (std::vector<std::string>{"-i", "/s.mp3", "-strict", "-2", "-acodec", "aac", "-ac", "2", "-ar",
                                               "24000", "-ab", "64000", "/o.ts"}));
}

// The real converter on two-second clips of test picture and tone.
TEST_F(TranscodeTest, RealVideoAndAudioJobs) {
    const std::string folder = dir + "/my clips";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Names with a quote and a blank that begin like an option.
    const std::string clip = folder + "/-v \"clip\".avi";
    const std::string tone = folder + "/-a tone's.wav";
    const std::vector<std::string> tests[] = {
        {"-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=2", "-shortest", "-c:v", "mpeg4", "-c:a", "mp2", "-y", clip},
        {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-y", tone},
    };
    for (const auto& args : tests) ASSERT_NO_FATAL_FAILURE(MakeClip(args));

    info->SetConverterPath(kConverter);
    // The clock stands still at 5000, so the second job can't have the same key and gets 5001.
    // Both output names are then known in advance.
    info->SetTranscodeClock([] { return 5000u; });
    info->AddTranscodeItem(NewJob(clip, true));
    info->AddTranscodeItem(NewJob(tone, false));
    ASSERT_TRUE(WaitEnded(2, 60s));

    struct Want {
        uint32_t key;
        bool video;
    } wants[] = {{5000, true}, {5001, false}};
    // Indexing ended by position relies on the jobs finishing in the order they were added.
    for (size_t i = 0; i < 2; ++i) {
        const TranscodeJob& j = *stage.ended[i];
        SCOPED_TRACE(j.unKey);
        EXPECT_EQ(j.unKey, wants[i].key);
        EXPECT_EQ(j.byStatus, TRANSCODE_DONE);
        EXPECT_EQ(j.nDuration.load(), 2);
        EXPECT_EQ(j.pszOutput, folder + "/" + std::to_string(wants[i].key) + ".ts");
        const auto seq = StatusesOf(j.unKey);
        // The number of progress posts depends on the converter's pace, so only a minimum is
        // required: one start, one progress and one end.
        ASSERT_GE(seq.size(), 3u);
        EXPECT_EQ(seq.front(), TRANSCODE_STATUS_STARTED);
        EXPECT_EQ(seq.back(), TRANSCODE_STATUS_ENDED);
        for (size_t k = 1; k + 1 < seq.size(); ++k) EXPECT_EQ(seq[k], TRANSCODE_STATUS_PROGRESS);

        KRProbedFile probed;
        std::string err;
        ASSERT_TRUE(KRProbeTestMedia(j.pszOutput, &probed, &err)) << err;
        EXPECT_EQ(probed.format, "mpegts");
        std::vector<std::string> codecs;
        for (const auto& s : probed.streams) {
            codecs.push_back(s.codec);
            if (s.video) {
                // The clip was made at 320x240, so a width of 352 shows that the converter's size
                // option took effect.
                EXPECT_EQ(s.width, 352);
                EXPECT_EQ(s.height, 240);
            } else {
                EXPECT_EQ(s.channels, 2);
                EXPECT_EQ(s.sampleRate, 24000);
            }
        }
        // Sorted because the order of the streams in the file is not part of the check.
        std::sort(codecs.begin(), codecs.end());
        const std::vector<std::string> want =
            wants[i].video ? std::vector<std::string>{"aac", "h264"} : std::vector<std::string>{"aac"};
        EXPECT_EQ(codecs, want);
    }
}

TEST_F(TranscodeTest, StandInOutcomes) {
    // Success has to be announced by a line: "silent" says nothing and fails. The "split" row
    // expects 17 and 12, which come out right only if lines arriving in pieces are joined before
    // they are parsed.
    struct Case {
        const char* mode;
        uint8_t status;
        int32_t duration;
        int32_t encodeTime;
        size_t progress;  // status-3 posts
    } cases[] = {
        {"ok", TRANSCODE_DONE, 5, 4, 2},
        {"silent", TRANSCODE_FAILED, 0, 0, 0},
        {"fail", TRANSCODE_FAILED, 0, 1, 1},
        {"split", TRANSCODE_DONE, 17, 12, 2},
    };
    // The key is raised before each use, so the jobs get 101 to 104, matching the 101 + i checked
    // below.
    uint32_t key = 100;
    for (const auto& c : cases) info->AddTranscodeItem(NewJob(Input(std::string(c.mode) + ".in", c.mode), true, ++key));
    ASSERT_TRUE(WaitEnded(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const TranscodeJob& j = *stage.ended[i];
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(j.unKey, 101 + i);
        EXPECT_EQ(j.byStatus, c.status);
        EXPECT_EQ(j.nDuration.load(), c.duration);
        EXPECT_EQ(j.nEncodeTime.load(), c.encodeTime);
        const auto seq = StatusesOf(j.unKey);
        // The two extra posts are the start and the end, so "ok" gives 4 statuses and "silent"
        // just 2.
        EXPECT_EQ(seq.size(), c.progress + 2);
    }
}

TEST_F(TranscodeTest, KeysFollowTheClockAndTheCallersKeyStays) {
    uint32_t now = 1700000000;
    // The variable is never advanced, so all three chosen keys come from the same second.
    info->SetTranscodeClock([&now] { return now; });
    info->AddTranscodeItem(NewJob(Input("a.in", "ok"), false));
    info->AddTranscodeItem(NewJob(Input("b.in", "ok"), false));
    info->AddTranscodeItem(NewJob(Input("c.in", "ok"), false, 42));
    info->AddTranscodeItem(NewJob(Input("d.in", "ok"), false));
    ASSERT_TRUE(WaitEnded(4));
    // Same second: t, t + 1; after a caller's key the next chosen key still
    // goes above the last one chosen, so no output file is reused.
    EXPECT_EQ(stage.ended[0]->unKey, now);
    EXPECT_EQ(stage.ended[1]->unKey, now + 1);
    EXPECT_EQ(stage.ended[2]->unKey, 42u);
    // The caller's 42 doesn't count as a chosen key: the last chosen one was now + 1, so this one
    // is 1700000002.
    EXPECT_EQ(stage.ended[3]->unKey, now + 2);
    EXPECT_EQ(stage.ended[0]->pszOutput, dir + "/1700000000.ts");
    EXPECT_EQ(stage.ended[1]->pszOutput, dir + "/1700000001.ts");
}

// A hanging converter is ended with its grandchild when its job is
// cancelled; a queued job is removed without ever running; a program of the
// same name elsewhere is left alone.
TEST_F(TranscodeTest, CancelRunningAndQueuedJobs) {
    const std::string other = dir + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    const std::string otherFfmpeg = other + "/ffmpeg";
    // A copy of sleep under the converter's name, which would be killed too if processes were
    // ended by name alone.
    ASSERT_EQ(KRRunCapture({"/bin/cp", "/bin/sleep", otherFfmpeg}, nullptr, 10s, true).exitCode, 0);
    KRChildProcess stranger;
    ASSERT_TRUE(stranger.Start({otherFfmpeg, "600"}, nullptr));

    const std::string hang = Input("hang.in", "hang");
    const std::string queued = Input("queued.in", "ok");
    info->AddTranscodeItem(NewJob(hang, true, 7));
    info->AddTranscodeItem(NewJob(queued, true, 8));
    // Once the pids file has text, job 7 is surely running and job 8 is still queued behind it, so
    // the two cancels below test different paths.
    ASSERT_TRUE(krtest::WaitFor([&] { return !ReadAll(hang + ".pids").empty(); }, 10s));
    int shell = 0, grandchild = 0;
    std::istringstream(ReadAll(hang + ".pids")) >> shell >> grandchild;
    // Both ids must be positive, because kill with 0 addresses the caller's own process group and
    // ProcessGone would then never report the process gone.
    ASSERT_GT(shell, 0);
    ASSERT_GT(grandchild, 0);

    EXPECT_TRUE(info->CancelTranscodeItem(8));
    EXPECT_TRUE(info->CancelTranscodeItem(7));
    // No job has key 9, so there is nothing to cancel and the call must say so.
    EXPECT_FALSE(info->CancelTranscodeItem(9));
    ASSERT_TRUE(WaitEnded(2));
    // The queued one ends first, at once.
    EXPECT_EQ(stage.ended[0]->unKey, 8u);
    EXPECT_EQ(stage.ended[0]->byStatus, TRANSCODE_CANCELLED);
    // No start status may appear, since this job never reached the converter.
    EXPECT_EQ(StatusesOf(8), std::vector<WPARAM>{TRANSCODE_STATUS_ENDED});
    EXPECT_EQ(stage.ended[1]->unKey, 7u);
    EXPECT_EQ(stage.ended[1]->byStatus, TRANSCODE_CANCELLED);
    EXPECT_TRUE(krtest::WaitFor([&] { return ProcessGone(shell) && ProcessGone(grandchild); }, 5s));
    EXPECT_FALSE(ReadAll(queued + ".runs").size());
    // With a zero wait, -1 means that the process has not exited yet.
    EXPECT_EQ(stranger.Wait(0ms), -1) << "another folder's ffmpeg must stay";
}

TEST_F(TranscodeTest, ArgumentsReachTheConverterWhole) {
    const std::string folder = dir + "/a \"b\" c";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The name holds a blank, a ';' and a command substitution. A shell would split or run these,
    // so an exact match below shows that the arguments are passed on unchanged.
    const std::string source = folder + "/-i x;$(id).mp4";
    WriteText(source, "ok\n");
    info->AddTranscodeItem(NewJob(source, false, 3));
    ASSERT_TRUE(WaitEnded(1));
    std::vector<std::string> got;
    const std::string raw = ReadAll(source + ".args");
    for (size_t p = 0; p < raw.size();) {
        const size_t z = raw.find('\0', p);
        got.push_back(raw.substr(p, z - p));
        p = z + 1;
    }
    EXPECT_EQ(got, transcode::ConverterArguments(false, source, folder + "/3.ts"));
}

// Clearing the object ends a running converter and frees the queued jobs.
TEST_F(TranscodeTest, ClearingStopsTheWorker) {
    const std::string hang = Input("hang.in", "hang");
    info->AddTranscodeItem(NewJob(hang, true, 1));
    info->AddTranscodeItem(NewJob(Input("q.in", "ok"), true, 2));
    ASSERT_TRUE(krtest::WaitFor([&] { return !ReadAll(hang + ".pids").empty(); }, 10s));
    int shell = 0, grandchild = 0;
    std::istringstream(ReadAll(hang + ".pids")) >> shell >> grandchild;
    info->ClearAll();
    // Checked without waiting: ClearAll must not return before the converter itself has gone. The
    // grandchild is allowed a little longer.
    EXPECT_TRUE(ProcessGone(shell));
    EXPECT_TRUE(krtest::WaitFor([&] { return ProcessGone(grandchild); }, 5s));
    ASSERT_TRUE(WaitEnded(1));
    EXPECT_EQ(stage.ended[0]->byStatus, TRANSCODE_CANCELLED);
    // The worker starts again for the next job.
    info->AddTranscodeItem(NewJob(Input("n.in", "ok"), true, 3));
    ASSERT_TRUE(WaitEnded(2));
    EXPECT_EQ(stage.ended[1]->byStatus, TRANSCODE_DONE);
    // The two are jobs 1 and 3. Queued job 2 was freed by ClearAll without an ended status, unlike
    // a job removed by CancelTranscodeItem.
    EXPECT_EQ(stage.ended.size(), 2u);
}

TEST_F(TranscodeTest, RunConverterWithoutAJob) {
    const std::string in = Input("c.in", "complete");
    // With false as the third argument the call waits for the converter, and its return value is
    // the outcome.
    EXPECT_TRUE(info->RunConverter(kStandIn, {"-i", in}, false, 0, 0));
    EXPECT_FALSE(info->RunConverter(kStandIn, {"-i", Input("f.in", "fail")}, false, 0, 0));
    EXPECT_FALSE(info->RunConverter(kStandIn, {"-i", Input("s.in", "silent")}, false, 0, 0));

    // With true the call only reports that the run was started; the outcome is posted to the given
    // window, marked with the caller's code 5.
    ASSERT_TRUE(info->RunConverter(kStandIn, {"-i", in}, true, stage.GetSafeHwnd(), 5));
    ASSERT_TRUE(krtest::WaitFor([&] { return stage.results.size() >= 3; }));
    // The caller's 5 stays in the low digits. 0x10000 is set on the posts before the last one, and
    // 0x100 appears in this successful run but not in the failing run below, which ends with plain
    // 0x002.
    EXPECT_EQ(stage.results, (std::vector<std::pair<WPARAM, LPARAM>>{{0x10105, 25}, {0x10105, 100}, {0x105, 0}}));
    stage.results.clear();
    // Retried until the run is accepted, because the last post of the previous run can arrive
    // before that run has fully finished. The first accepted call ends the loop, so only one run
    // is started.
    ASSERT_TRUE(krtest::WaitFor([&] { return info->RunConverter(kStandIn, {"-i", Input("f2.in", "fail")}, true,
                                                                stage.GetSafeHwnd(), 2); }));
    ASSERT_TRUE(krtest::WaitFor([&] { return stage.results.size() >= 2; }));
    EXPECT_EQ(stage.results, (std::vector<std::pair<WPARAM, LPARAM>>{{0x10002, 0}, {0x002, 0}}));
}

// The four "coursesFile" steps, each queued for the web worker; the first
// one's result carries its tag and gives the record id; the results reach
// the stage window with codes 1 and 2.
TEST_F(TranscodeTest, UploadCoursesFileSteps) {
    LogInTeacher();
    // Answers by "act": adding a record without a file name is refused with error 3, otherwise the
    // new record is 4321. The other steps simply succeed.
    web.SetActionHandler("coursesFile", [](const fakeweb::RecordedRequest& r) {
        const std::string act = r.Param("act");
        if (act == "add")
            return r.Param("fileName").empty() ? fakeweb::Reply::Json(R"({"error":3,"errInfo":"no name"})")
                                               : fakeweb::Reply::Json(R"({"error":0,"rec":{"id":"4321"}})");
        return fakeweb::Reply::Json(R"({"error":0,"act":")" + act + R"("})");
    });

    // Both objects stay on the test's stack, so UploadCoursesFile may read them but never takes
    // them over, unlike AddTranscodeItem.
    TranscodeJob job;
    job.unKey = 1700000000;
    job.byType = 2;
    job.pszFileName = "第一章 视频&1.mp4";
    // Longer than a remark may be: the request below carries 72 of the 100 characters followed by
    // "...".
    job.pszRemark = std::string(100, 'r');
    job.nDuration = 125;
    FtpItem ftp;
    ftp.key = 4321;
    ftp.remotePath = "/course/7/第 1&2.ts";
    ftp.fileSize = 98765;

    ASSERT_TRUE(info->UploadCoursesFile(1, &job, &ftp, 77));
    ASSERT_TRUE(krtest::WaitFor([&] { return !stage.records.empty(); }));
    EXPECT_EQ(stage.records[0], (std::pair<uint32_t, uint32_t>{77, 4321}));
    // The later steps send the job's key as "id", so it has to be replaced by the server's record
    // id first; otherwise they would name 1700000000.
    job.unKey = stage.records[0].second;
    const std::string d = "e10adc3949ba59abbe56e057f20f883e";
    const std::string api = "/pc/index.php?a=coursesFile&act=";
    {
        const auto r = web.Requests();
        ASSERT_EQ(r.size(), 1u);
        // The name is sent as UTF-8 in percent form, with the blank as '+' and the '&' as %26. A
        // bare '&' would cut the name short and start another parameter.
        EXPECT_EQ(r[0].target, api + "add&type=2&fileName=%e7%ac%ac%e4%b8%80%e7%ab%a0+%e8%a7%86%e9%a2%91%261.mp4"
                                     "&remark=" + std::string(72, 'r') + "...&cid=7&lid=88&tid=1001&psw=" + d);
    }
    // Queued back to back without waiting for answers; the checks on r[1] to r[3] show that they
    // are sent in order.
    for (int step = 2; step <= 4; ++step) info->UploadCoursesFile(step, &job, &ftp);
    ASSERT_TRUE(web.WaitCount("coursesFile", 4, 5000));
    const auto r = web.Requests();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].target, api + "encode&id=4321&cid=7&tid=1001&psw=" + d);
    EXPECT_EQ(r[2].target, api + "up&id=4321&length=125&fileSize=98765&cid=7&tid=1001&psw=" + d);
    // The slashes of the remote path stay as they are while the blank and the '&' are escaped. The
    // next check decodes the path again to show that nothing was lost.
    EXPECT_EQ(r[3].target, api + "complete&id=4321&filePath=/course/7/%e7%ac%ac+1%262.ts&fileSize=98765&cid=7"
                                 "&tid=1001&psw=" + d);
    EXPECT_EQ(r[3].Param("filePath"), "/course/7/第 1&2.ts");
    ASSERT_TRUE(krtest::WaitFor([&] { return stage.mediaRecords.size() >= 4; }));
    EXPECT_EQ(stage.webResults, (std::vector<uintptr_t>{1, 2, 3, 4}));
    std::vector<WPARAM> codes;
    for (const auto& m : stage.mediaRecords) codes.push_back(m.first);
    // Steps 1 to 3 report code 1, and only the completing step reports 2.
    EXPECT_EQ(codes, (std::vector<WPARAM>{1, 1, 1, 2}));
    EXPECT_NE(stage.mediaRecords[0].second.find("4321"), std::string::npos);

    // A refused first step gives no id; the box tells the user.
    TranscodeJob unnamed;
    // True means only that the request was queued. The server's refusal shows up later, as record
    // id 0 for tag 78 and no further media notice.
    ASSERT_TRUE(info->UploadCoursesFile(1, &unnamed, nullptr, 78));
    ASSERT_TRUE(krtest::WaitFor([&] { return stage.webResults.size() >= 5; }));
    EXPECT_EQ(stage.records.back(), (std::pair<uint32_t, uint32_t>{78, 0}));
    EXPECT_EQ(stage.mediaRecords.size(), 4u);

    // Students send nothing.
    web.ClearRequests();
    info->SetLoginUserType(MEMBER_KIND_STUDENT);
    for (int step = 1; step <= 4; ++step) EXPECT_FALSE(info->UploadCoursesFile(step, &job, &ftp));
    krtest::ProcessQueued();
    EXPECT_EQ(web.Count("coursesFile"), 0);
}

// The whole road of a file: converted by the real converter, added (the
// record id becomes its key), uploaded by the FTP queue to the real FTP
// server between steps 3 and 4, and completed with its remote path.
TEST_F(TranscodeTest, ConvertUploadAndRegister) {
    const std::string tone = dir + "/tone.wav";
    ASSERT_NO_FATAL_FAILURE(MakeClip({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-y", tone}));
    const std::string root = dir + "/ftproot";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    // The upload goes to "/media/4321.ts", so its folder is made before the server starts.
    ASSERT_EQ(mkdir((root + "/media").c_str(), 0700), 0);
    PeerProcess ftpd;
    ASSERT_TRUE(ftpd.Start("ftp_server", {"--user", "teacher", "--password", "s3cret", "--root", root}, 10000))
        << ftpd.Output();
    // The FTP item keeps only a pointer to this entry, so it must stay alive until the upload has
    // finished.
    FtpServerInfo entry;
    entry.pszIp = "127.0.0.1";
    // The port number follows the first six characters of the server's ready line.
    entry.nPort = static_cast<uint32_t>(std::stoi(ftpd.ReadyLine().substr(6)));
    entry.pszUser = "teacher";
    entry.pszPassword = "s3cret";
    entry.nLimit = 100 << 20;

    LogInTeacher();  // the fake's own "coursesFile" answers give record 4321
    info->SetConverterPath(kConverter);
    auto* job = NewJob(tone, false);
    // Filled in before the job is added, because from then on it belongs to the worker.
    job->pszFileName = "tone.wav";
    info->AddTranscodeItem(job);
    ASSERT_TRUE(WaitEnded(1, 60s));
    // Refers to the job itself and not to the vector's slot, so it stays valid if more jobs are
    // added to ended.
    TranscodeJob& done = *stage.ended[0];
    ASSERT_EQ(done.byStatus, TRANSCODE_DONE);

    ASSERT_TRUE(info->UploadCoursesFile(1, &done, nullptr, 1));
    ASSERT_TRUE(krtest::WaitFor([&] { return !stage.records.empty(); }));
    done.unKey = stage.records[0].second;
    ASSERT_EQ(done.unKey, 4321u);
    // The "encode" request carries no file data, so no FTP item is needed yet.
    info->UploadCoursesFile(2, &done, nullptr);
    auto up = std::make_shared<FtpItem>();
    up->server = &entry;
    up->kind = FtpItem::KIND_UPLOAD;
    up->key = static_cast<int32_t>(done.unKey);
    up->localPath = done.pszOutput;
    // Named after the record id and not the clock-based key of the local file, so this path
    // depends on step 1 having been answered.
    up->remotePath = "/media/4321.ts";
    up->hWnd = stage.GetSafeHwnd();
    up->message = StageWnd::kFtpMessage;
    // The stage checks the size first, which also fills it in.
    ASSERT_TRUE(info->CheckFtpItemSizeLimit(up.get()));
    info->AddFtpItem(up, false);
    ASSERT_TRUE(krtest::WaitFor([&] { return !stage.ftpFinished.empty(); }, 20s));
    // Steps 3 and 4 use the reported item, whose size is compared with the file on disk before it
    // is sent to the web service.
    const FtpItem& sent = *stage.ftpFinished[0];
    ASSERT_TRUE(sent.flags & FtpItem::FLAG_SUCCEEDED);
    struct stat st {};
    ASSERT_EQ(stat(done.pszOutput.c_str(), &st), 0);
    EXPECT_EQ(sent.fileSize, st.st_size);
    EXPECT_EQ(ReadAll(root + "/media/4321.ts"), ReadAll(done.pszOutput));
    info->UploadCoursesFile(3, &done, &sent);
    info->UploadCoursesFile(4, &done, &sent);
    ASSERT_TRUE(web.WaitCount("coursesFile", 4, 5000));
    const auto r = web.Requests();
    ASSERT_EQ(r.size(), 4u);
    const std::string size = std::to_string(st.st_size);
    EXPECT_EQ(r[2].Param("act"), "up");
    // The length is the duration the converter reported for the two-second tone, carried from the
    // job into the request.
    EXPECT_EQ(r[2].Param("length"), "2");
    EXPECT_EQ(r[2].Param("fileSize"), size);
    EXPECT_EQ(r[3].Param("act"), "complete");
    EXPECT_EQ(r[3].Param("id"), "4321");
    EXPECT_EQ(r[3].Param("filePath"), "/media/4321.ts");
    EXPECT_EQ(r[3].Param("fileSize"), size);
    ASSERT_TRUE(krtest::WaitFor([&] { return stage.mediaRecords.size() >= 4; }));
    EXPECT_EQ(stage.mediaRecords.back().first, 2u);
}

}  // namespace
