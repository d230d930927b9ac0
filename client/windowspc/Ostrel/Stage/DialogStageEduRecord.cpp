// The teacher's lesson recording and its upload: the recording's name in
// "record" below the data root, starting and stopping it through the
// terminal's recorder, the checks a recording passes before it is uploaded
// to the lesson-video server, and the end-of-lesson upload (one file, or
// several merged by the lesson-file service first).
#include "DialogStageEdu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "DialogSimplWeb2.h"
#include "EduFileOps.h"
#include "KRFileDialog.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "KRWndMessages.h"
#include "LessonFileServiceControl.h"
#include "StageTerm.h"
#include "VentrelInfoEducation.h"
#include "WinUtility.h"

namespace {

// The reply of m_ask that counts as consent; the checks below take any other value as a no.
constexpr int kIdYes = 6;
constexpr unsigned kTopMost = 0x40000;
// The merge of the end-of-lesson upload waits for the service's reply.
constexpr int kAutoUploadMerging = 3;

// A name part: at most 16 bytes with "...", never half a character, and
// nothing a file name cannot hold.
std::string NamePart(const std::string& text) {
    // The cut works on a local copy, so the caller's text stays as it is. Characters are replaced
    // after shortening, in place, so the replacement only ever sees the part that ends up in the
    // name.
    char cut[16];
    CopyStringEllipsis(cut, text.c_str(), sizeof cut);
    ReplaceInvalidFileNameChars(cut);
    return cut;
}

const char kEduFilter[] = "教育课件| *.edu|All Files (*.*)|*.*||";

}  // namespace

// Creates the folder whenever it is asked for, so a path built on it can be written at once.
// ListRecordFiles builds the same path by itself and creates nothing, so there a missing folder
// simply means no recordings.
std::string CDialogStageEdu::RecordFolder() {
    const std::string folder = krplat::DataRoot() + "/record";
    krplat::MakeDirs(folder);
    return folder;
}

// For course "Math", title "Algebra", suffix "_A" and 5 March 2024, 09:07:02, the result is
// "Math_Algebra_A_2024_03_05_09_07_02.edu". The suffix brings its own underscore; null or empty
// adds nothing. The name must end in ".edu", because NewRecordPath cuts off exactly four
// characters to insert a number.
std::string CDialogStageEdu::RecordFileName(const std::string& course, const std::string& title, const char* suffix,
                                            const struct tm& t) {
    // The date and extension take 24 bytes for a four-digit year, so the suffix has to stay short:
    // snprintf would cut the end of the name, and with it the extension.
    char tail[96];
    snprintf(tail, sizeof tail, "%s_%4d_%02d_%02d_%02d_%02d_%02d.edu", suffix ? suffix : "", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return NamePart(course) + "_" + NamePart(title) + tail;
}

std::string CDialogStageEdu::NewRecordPath(const char* suffix) const {
    CVentrelInfoEducation* lesson = Lesson();
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    const std::string course = lesson ? lesson->GetCourseName() : std::string();
    const std::string title = lesson ? lesson->GetLessonTitle() : std::string();
    const std::string path = RecordFolder() + "/" + RecordFileName(course, title, suffix, t);
    // A second recording in the same second would truncate the first.
    std::error_code ec;
    // Numbers start at 2: if "X.edu" exists, "X(2).edu" is tried, then "X(3).edu", up to 999. Each
    // try starts from the original path, so the numbers don't pile up. With an error code passed,
    // exists returns false on a failed lookup instead of throwing, which ends the search with the
    // current name.
    std::string free = path;
    for (int n = 2; std::filesystem::exists(free, ec) && n < 1000; ++n)
        free = path.substr(0, path.size() - 4) + "(" + std::to_string(n) + ").edu";
    return free;
}

// Draws the button from m_bRecording, so it has to be called after the flag has changed.
// StopRecord doesn't call it; whoever stops the recording redraws.
void CDialogStageEdu::ShowRecordButton() {
    if (CStagePanel* tools = Panel(kPanelTools)) tools->Call("doCall", {"record", m_bRecording ? "clicked" : "normal"});
}

bool CDialogStageEdu::StartRecord() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !g_pVentrel) return false;
    // A start while recording (a teacher entering the running lesson again)
    // finishes the earlier file's head first; the recorder would only close it.
    if (m_bRecording) StopRecord();
    const std::string path = NewRecordPath(lesson->GetLessonState() == LESSON_STATE_TRIAL ? "_试讲" : "");
    // Only a return of 1 counts as started. The lesson, organisation, user and course ids given
    // here are the same four that CheckRecordFile later looks for in a file's head.
    m_bRecording = StageTermStartRecordEdu(path.c_str(), lesson->GetLessonId(), lesson->GetOrgId(),
                                           g_pVentrel->GetLoginUserUid(), lesson->GetCourseId()) == 1;
    KRLOG("CDialogStageEdu", m_bRecording ? 0 : 6, "StartRecord %s: %s\n", m_bRecording ? "started" : "failed",
          path.c_str());
    // A failed start leaves the path of the previous recording in place.
    if (m_bRecording) m_strRecordPath = path;
    ShowRecordButton();
    return m_bRecording;
}

// The recorder is told to stop whatever m_bRecording says. The path in m_strRecordPath is kept.
void CDialogStageEdu::StopRecord() {
    StageTermStopRecordEdu();
    m_bRecording = false;
}

void CDialogStageEdu::ToggleRecord() {
    // Only ending a recording needs a confirmation; starting one goes ahead without a question. A
    // refusal returns before anything is changed.
    if (m_bRecording && m_ask("您确定要结束录制？", "温馨提示", KR_MB_YESNO) != kIdYes) return;
    if (!m_bRecording && !m_bLocalPlaying) {
        StartRecord();
    } else if (!m_bRecording) {
        // The recording takes the media ports from the local playback.
        CLessonFileServiceControl::GetInstance().StopService();
        if (StartRecord()) StageTermRemoteEduControl(0, 0, 0, nullptr);
    } else if (!m_bLocalPlaying) {
        StopRecord();
    }
    if (CVentrelInfoEducation* lesson = Lesson()) lesson->SetPlaybackActive(m_bLocalPlaying);
    ShowRecordButton();
}

// Decides by the ids in the file's head, not by its name, so a renamed recording still matches.
// All four ids must agree. The content's CRC is not looked at here; UploadRecordFile does that
// before sending.
bool CDialogStageEdu::CheckRecordFile(const char* path, uint32_t lessonId, uint32_t orgId, uint32_t userId,
                                      uint32_t courseId) {
    if (!path) {
        KRLOG("CDialogStageEdu", 6, "CheckRecordFile szRecordFile is NULL...\n");
        return false;
    }
    FILE* fp = fopen(path, "rb");
    if (!fp) return false;
    EduFileHead head{};
    const bool read = ReadFileHead(fp, &head);
    fclose(fp);
    return read && head.ExtID == orgId && head.RoomID == lessonId && head.CourseID == courseId &&
           head.RecorderUID == userId;
}

// Returns 0 once the upload has been started, not when it is finished. Otherwise: 1 wrong
// extension, 2 CRC error, 3 bad head, 4 over the size limit, 5 no lesson or the start was refused,
// 6 the file can't be opened. The error text may be null, as in the automatic upload, and is
// written only on failure.
int CDialogStageEdu::UploadRecordFile(uint32_t lessonId, const std::string& path, std::string* error) {
    const auto fail = [&](int code, const std::string& text) {
        if (error) *error = text;
        KRLOG("CDialogStageEdu", 1, "UploadRecordFile %s: %d %s\n", path.c_str(), code, text.c_str());
        return code;
    };
    // The part from the last dot must be exactly ".edu", in lower case: "a.b.edu" passes, "a.edut"
    // and "a.EDU" give 1.
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.compare(dot, std::string::npos, ".edu") != 0)
        return fail(1, "文件类型不合法!");
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) return fail(6, "文件打开失败,可能文件不存在!");
    uint32_t table[256];
    InitCrc32Table(table);
    const bool crc = CheckEduFileCRC(fp, table);
    EduFileHead head{};
    // A head of another layout is not a recording this program can upload.
    const bool headRead =
        crc && fseek(fp, 0, SEEK_SET) == 0 && ReadFileHead(fp, &head) && head.Version == EDU_FILE_VERSION;
    // Closed before the results are judged, so none of the returns below leaves the file open. The
    // CRC result comes first, because the head is not even read when the CRC fails.
    fclose(fp);
    if (!crc) return fail(2, "文件CRC效验错误, 打开失败!");
    if (!headRead) return fail(3, "文件头效验错误!");
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return fail(5, "");
    const FtpServerInfo* server = lesson->GetFtpServerInfo(FTP_SERVER_VIDEO);
    std::string limitText;
    // Filled in beforehand because CheckSizeLimit is skipped when there is no video server entry
    // or its limit is 0; the size is needed for the upload either way.
    int64_t size = static_cast<int64_t>(GetFileSizeOf(path.c_str()));
    if (server && server->nLimit != 0 && !lesson->CheckSizeLimit(path, server->nLimit, 1, &limitText, &size))
        return fail(4, limitText);
    // The organisation of the recording is the upload's key.
    if (!lesson->LessonVideoUploadStart(lessonId, head.ExtID, static_cast<uint32_t>(size),
                                        static_cast<int>(head.Time), path))
        return fail(5, "");
    // In a direct automatic upload this is still 0, since OfferAutoUpload stores the result only
    // after this method has returned. When the upload follows a merge, it still holds
    // kAutoUploadMerging.
    if (m_nAutoUploadResult != 0)
        KRLOG("CDialogStageEdu", 0, "UploadRecordFile: the toolbox's tab 1 comes with desktop sharing\n");
    Event("upload-record:" + path);
    return 0;
}

bool CDialogStageEdu::AddVideo(uint32_t lessonId, const std::string& title) {
    KRLOG("CDialogStageEdu", 0, "AddVideo %u 选择“%s”的录像上传\n", lessonId, title.c_str());
    // Goes round until an upload has started, the file choice is cancelled, or the teacher
    // declines to choose again. A true result means started, not completed.
    for (;;) {
        const std::vector<std::string> chosen = ChooseFilesNow(false, kEduFilter, RecordFolder() + "/.");
        if (chosen.empty() || chosen[0].empty()) return false;
        std::string error;
        if (UploadRecordFile(lessonId, chosen[0], &error) == 0) return true;
        if (m_ask(error + "\n是否重新选择文件？", "重新选择文件", KR_MB_YESNO | kTopMost) != kIdYes) return false;
    }
}

std::vector<CDialogStageEdu::RecordEntry> CDialogStageEdu::ListRecordFiles(uint32_t lessonId, uint32_t orgId,
                                                                           uint32_t userId, uint32_t courseId) {
    namespace fs = std::filesystem;
    std::vector<RecordEntry> out;
    const std::string folder = krplat::DataRoot() + "/record";
    std::error_code ec;
    // The overloads with an error code report a failure through it instead of throwing, so an
    // unreadable folder ends in a log line and an empty list.
    if (!fs::is_directory(folder, ec)) {
        KRLOG("CDialogStageEdu", 1, "AutoUploadRecord record not exist...\n");
        return out;
    }
    fs::directory_iterator it(folder, ec);
    if (ec) {
        KRLOG("CDialogStageEdu", 1, "AutoUploadRecord FindFirstFile failed...\n");
        return out;
    }
    for (const fs::directory_entry& e : it) {
        if (!e.is_regular_file(ec)) continue;
        const std::string name = e.path().filename().string();
        // ".edut" holds ".edu" too.
        if (name.find(".edu") == std::string::npos) continue;
        const std::string path = e.path().string();
        if (!CheckRecordFile(path.c_str(), lessonId, orgId, userId, courseId)) continue;
        RecordEntry r;
        r.name = name;
        // Kept as text, and the sort below compares it as text. Oldest first therefore holds only
        // while GetFileTimeText writes times whose text order is their time order.
        r.created = GetFileTimeText(path.c_str());
        r.size = GetFileSizeOf(path.c_str());
        r.seconds = GetEduFileTime(path.c_str());
        out.push_back(std::move(r));
    }
    if (out.empty()) KRLOG("CDialogStageEdu", 1, "AutoUploadRecord no match file exist...\n");
    // Oldest first; the name keeps the order of files made in one second.
    std::sort(out.begin(), out.end(), [](const RecordEntry& a, const RecordEntry& b) {
        return a.created != b.created ? a.created < b.created : a.name < b.name;
    });
    return out;
}

// Fields are separated by "|" and recordings by "||": two files give
// "a.edu|T1|60|1000||b.edu|T2|5|200", with seconds before size. No entries give an empty text. The
// merge page receives this string, so a change of layout has to be made there too.
std::string CDialogStageEdu::RecordEntriesText(const std::vector<RecordEntry>& entries) {
    std::string text;
    for (const RecordEntry& e : entries) {
        char tail[64];
        snprintf(tail, sizeof tail, "|%u|%u", e.seconds, static_cast<unsigned>(e.size));
        if (!text.empty()) text += "||";
        text += e.name + "|" + e.created + tail;
    }
    return text;
}

// Returns 0 when nothing was started, 1 when an upload is running, and kAutoUploadMerging when the
// merge has been handed to the service and the upload has yet to follow.
int CDialogStageEdu::AutoUploadRecord(uint32_t lessonId, uint32_t orgId, uint32_t userId, uint32_t courseId) {
    const std::vector<RecordEntry> entries = ListRecordFiles(lessonId, orgId, userId, courseId);
    if (entries.empty()) return 0;
    const std::string folder = krplat::DataRoot() + "/record";
    if (entries.size() == 1) {
        m_bAutoUploadDone = true;
        return UploadRecordFile(lessonId, folder + "/" + entries[0].name, nullptr) == 0 ? 1 : 0;
    }
    // Cleared before the page opens, so that a choice left from an earlier run can't be mistaken
    // for this one. SetMergeChoice fills both fields.
    m_strMergeName.clear();
    m_nMergeChoice = 0;
    const std::string list = RecordEntriesText(entries);
    int answer = 0;
    // When set, this callback takes the place of the dialog and has to follow the same convention:
    // 1 means go ahead. If neither the callback nor a page address is available, the answer stays
    // 0 and nothing is uploaded.
    if (m_mergeUploadPage) {
        answer = m_mergeUploadPage(list);
    } else {
        std::string url;
        if (g_pVentrel && g_pVentrel->GetResourceUrl(1016, &url, nullptr)) {
            CDialogSimplWeb2 dlg(1, this);
            dlg.SetPage(835, 498, "录像文件合并与上传", url.c_str(), false);
            dlg.SetLoadScript("displayVideo", list.c_str(), true);
            answer = dlg.DoModal();
        }
    }
    // A moved-from string has no guaranteed content, hence the explicit clear after it.
    const std::string chosen = std::move(m_strMergeName);
    m_strMergeName.clear();
    if (answer != 1 || chosen.empty() || m_nMergeChoice == 0) return 0;
    CVentrelInfoEducation* lesson = Lesson();
    // Choice 1 uploads the chosen file as it is; any other nonzero choice has the service merge
    // the chosen names into a new file.
    if (m_nMergeChoice == 1) {
        const uint32_t id = lesson ? lesson->GetLessonId() : lessonId;
        return UploadRecordFile(id, folder + "/" + chosen, nullptr) == 0 ? 1 : 0;
    }
    // The service answers the merge; its reply uploads the merged file.
    const std::string target = NewRecordPath("_合并");
    Event("merge-record:" + chosen + ">" + target);
    return CLessonFileServiceControl::GetInstance().MergeEduFile(folder.c_str(), chosen.c_str(), target.c_str(), 1)
               ? kAutoUploadMerging
               : 0;
}

bool CDialogStageEdu::OfferAutoUpload() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !g_pVentrel || !IsTeacher() || m_bAutoUploadDone || m_bAutoUploadDeclined) return false;
    // Asked before the question, so the teacher isn't bothered when there is nothing to upload.
    if (lesson->IsExistEduFile(lesson->GetLessonId()) == 0) return false;
    // Without a way to ask, the answer counts as no. A no is remembered, and later offers return
    // at once.
    if (!m_ask || m_ask("是否自动上传录像文件？", "自动上传", KR_MB_YESNO) != kIdYes) {
        m_bAutoUploadDeclined = true;
        return false;
    }
    // Set before the upload begins, because the merge dialog runs its own event loop: an offer
    // arriving meanwhile is turned away instead of starting a second upload.
    m_bAutoUploadDone = true;
    m_nAutoUploadResult = AutoUploadRecord(lesson->GetLessonId(), lesson->GetOrgId(), g_pVentrel->GetLoginUserUid(),
                                           lesson->GetCourseId());
    return m_nAutoUploadResult != 0;
}

void CDialogStageEdu::OnLessonFileEditReply(WPARAM wParam, const char* path) {
    if (!path) return;
    // The low 16 bits carry the command and the bits above them the outcome: 0x00010009 is command
    // 9 with value 1, a successful merge for the automatic upload.
    const int command = static_cast<int>(wParam & 0xFFFF);
    const int value = static_cast<int>(wParam >> 16);
    CVentrelInfoEducation* lesson = Lesson();
    if (m_nAutoUploadResult != 0) {
        if (m_nAutoUploadResult != kAutoUploadMerging) {
            m_nAutoUploadResult = 0;
        } else if (command == 9 && value != 0) {
            const uint32_t id = lesson ? lesson->GetLessonId() : 0;
            // Moves the state on from merging to 1 if the merged file's upload started, or to 0 if
            // it didn't. Without a lesson the upload returns 5, so the state becomes 0 as well.
            m_nAutoUploadResult = UploadRecordFile(id, path, nullptr) == 0 ? 1 : 0;
        } else {
            KRLOG("CDialogStageEdu", 1, "the merge for the upload failed: %s\n", path);
            m_nAutoUploadResult = 0;
        }
        return;
    }
    // An edit of the teacher's own, while the stage is open.
    if (!lesson || !lesson->GetRecordVideoOption() || m_bAllowExit) return;
    const char* what = command == 3 ? "文件合并 " : command == 4 ? "文件切割 " : "";
    const char* caption = command == 3 ? "文件合并@3" : command == 4 ? "文件切割@3" : "提示@3";
    // The box shows markup; a path is text.
    m_ask(std::string(what) + HtmlEscape(path) + (value != 0 ? " 成功." : " 失败."), caption, KR_MB_OK);
}

void CDialogStageEdu::OnAutoUploadOver(bool video) {
    // With no automatic upload under way, the end of an upload shows no box and closes nothing.
    if (m_nAutoUploadResult == 0) return;
    // Reset before the box is shown, so another end notice arriving while it is open is ignored.
    m_nAutoUploadResult = 0;
    if (video) m_ask("课时录像自动上传完成。", "上传完成@10", KR_MB_OK | kTopMost);
    if (m_bCloseAfterUpload) {
        // Cleared before the close is posted, so one request leads to one close. The close follows
        // whether or not the completion box was shown.
        m_bCloseAfterUpload = false;
        krgui::PostMessage(GetSafeHwnd(), WM_CLOSE, 0, 0, nullptr);
    }
}

void CDialogStageEdu::SetMergeChoice(const std::string& name, int choice) {
    // An empty name keeps the one already stored, so name and choice may arrive in separate calls.
    // The choice is overwritten each time, and 0 withdraws it.
    if (!name.empty()) m_strMergeName = name;
    m_nMergeChoice = choice;
}
