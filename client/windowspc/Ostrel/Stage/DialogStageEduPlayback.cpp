// Recorded lessons in the stage: local playback of a lesson file through the
// lesson-file service into the stage's media ports, the playback bar with
// its cut marks, cutting and merging, seeking and pausing an on-demand
// lesson, and the teacher's room media.
#include "DialogStageEdu.h"

#include <sys/stat.h>

#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "EduFile.h"
#include "EduFileOps.h"
#include "KRFileDialog.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "KRTiming.h"
#include "KRVideoList.h"
#include "KRWndMessages.h"
#include "LessonFileServiceControl.h"
#include "NoteBlackBroad.h"
#include "NoteCursorFile.h"
#include "NoteParentStatic.h"
#include "NoteVideoTape.h"
#include "PlaybackBar.h"
#include "RecordedVideoDlg.h"
#include "StagePageRules.h"
#include "StageTerm.h"
#include "VentrelInfoEducation.h"

// Nonzero while a room video holds the stage. PlayVCR and OnMediaPlayState raise and lower it;
// local playback reads it to know that such a video has to be ended first.
std::atomic<int> g_bPlayVCR{0};

namespace {

constexpr const char* kLog = "CDialogStageEdu";
constexpr const char* kEduFilter = "Dravik教育文件|*.edu|All Files (*.*)|*.*||";
// Cut names "_1(切割)" to "_1024(切割)"; past that the cut is refused.
constexpr int kMaxCutCounter = 1024;

// Compares the last four bytes without regard to case, so "A.EDU" passes. The cast to unsigned
// char matters for non-ASCII names: tolower is undefined for negative values.
bool EndsWithEdu(const std::string& path) {
    if (path.size() < 4) return false;
    std::string ext = path.substr(path.size() - 4);
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return ext == ".edu";
}

// True for anything stat finds under the name, a directory included, so CutRecordFile passes over
// such names too.
bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

void CStageMaker::ParsePlaybackScale(const std::string& text) {
    m_strVcrScale = text;
    ParseVcrScale(text);
}

// Queues a still picture to be seen until the first frame arrives. It returns false without a
// queue, a picture or memory, but PlayLocalFile ignores that: playback goes ahead without the
// picture.
bool CDialogStageEdu::PushWaitingPicture() {
    if (!g_pVideoListAddition) return false;
    QImage img(QString::fromStdString(SkinFilePath("bg_blackboard.jpg")));
    if (img.isNull()) {
        KRLOG(kLog, 6, "the waiting picture is not there\n");
        return false;
    }
    // The decoders take sizes in whole blocks of 16: the middle of the picture.
    const int w = img.width() / 16 * 16, h = img.height() / 16 * 16;
    // A side under 16 pixels rounds down to 0 and leaves nothing to push.
    if (w == 0 || h == 0) return false;
    // Centred crop: a 1000 x 700 picture becomes 992 x 688, taken from offset 4, 6. The conversion
    // gives three bytes a pixel, which the buffer size below counts on.
    const QImage cut =
        img.copy((img.width() - w) / 2, (img.height() - h) / 2, w, h).convertToFormat(QImage::Format_BGR888);
    const size_t size = static_cast<size_t>(w) * h * 3;
    auto* data = new (std::nothrow) uint8_t[size];
    if (!data) {
        KRLOG(kLog, 6, "m_pBitmapLogoData malloc nul\n");
        return false;
    }
    // Copied row by row because a QImage line may end in padding, while the item's buffer is
    // packed at w * 3 bytes a row.
    for (int y = 0; y < h; ++y) std::memcpy(data + static_cast<size_t>(y) * w * 3, cut.constScanLine(y), w * 3u);
    auto* item = new VideoListItem{};
    item->unSize = static_cast<uint32_t>(size);
    item->pData = data;
    item->shWidth = static_cast<uint16_t>(w);
    item->shHeight = static_cast<uint16_t>(h);
    item->byKind = VIDEO_ITEM_VICE;
    // Marks the pixels as belonging to the item, so they go with it. Neither the item nor its data
    // is touched here after Push.
    item->byOwnsData = 1;
    g_pVideoListAddition->Push(item);
    return true;
}

// Lets the user choose a file, checks it, prepares the terminal and starts the service. It returns
// 0 on cancel, refusal or an unreadable head, otherwise the service's result. It doesn't raise
// m_bLocalPlaying: ToggleLocalFilePlay does that when the return is not 0.
int CDialogStageEdu::PlayLocalFile(int startPercent) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return 0;
    // An on-demand lesson is given up only if the user answers yes, which m_ask returns as 6.
    if (m_bOnDemandPlaying &&
        m_ask("您正在观看在线点播文件，确定要结束并播放本地文件吗？", "温馨提示", KR_MB_YESNO) != 6)
        return 0;
    const std::string folder = RecordFolder();
    std::vector<std::string> chosen;
    // When m_chooseFiles is set it replaces the dialog and gets the same filter and start folder;
    // its first argument is false here and in MergeRecordFiles alike.
    if (m_chooseFiles) {
        chosen = m_chooseFiles(false, kEduFilter, folder + "/");
    } else {
        CKRFileDialog dlg(true, "edu", nullptr, 0, kEduFilter, this);
        dlg.setWindowTitle(QStringLiteral("edu录像文件"));
        dlg.setDirectory(QString::fromStdString(folder));
        dlg.setFileMode(QFileDialog::ExistingFile);
        if (dlg.DoModal() == 1)
            for (const QString& f : dlg.selectedFiles()) chosen.push_back(f.toStdString());
    }
    if (chosen.empty() || chosen[0].empty()) {
        m_bLocalPlaying = false;
        lesson->SetPlaybackActive(false);
        return 0;
    }
    const std::string path = chosen[0];
    if (!EndsWithEdu(path)) {
        m_ask("文件选择失败。", "温馨提示@10", 0);
        return 0;
    }
    // An unfinished recording gets its head first; a file damaged
    // elsewhere is left as it is.
    const EduRepair repair = RepairEduFileHead(path.c_str());
    KRLOG(kLog, 0, "PlayLocalFile %s: repair %d\n", path.c_str(), static_cast<int>(repair));
    EduFileHead head{};
    FILE* fp = fopen(path.c_str(), "rb");
    const bool read = fp && ReadFileHead(fp, &head);
    if (fp) fclose(fp);
    if (!read) {
        KRLOG(kLog, 6, "PlayLocalFile: head of %s not read\n", path.c_str());
        return 0;
    }
    // The ids in the file's own head decide whether this user may watch it. The lesson's id and
    // length and the terminal are changed only after this check.
    if (!lesson->CheckVideoPopedom(head.CourseID, head.RoomID, head.ExtID)) return 0;
    lesson->GetVodLessonInfo().unLessonId = head.RoomID;
    // This length is the total that SetPlayPosition divides by; at 0 the slider doesn't move.
    lesson->GetVodLessonInfo().nSeconds = static_cast<int32_t>(head.Time);
    // PlayLocalFile leaves m_bSliderPlay alone, so unlike a seek it doesn't itself make
    // SetPlayPosition wait for the new start.
    m_nPlayPercent = 0;
    m_nPlayStart = startPercent;
    PushWaitingPicture();
    StageTermRemoteEduControl(1, 0, 0, nullptr);
    {
        // The terminal's end gets ready before the first datagram.
        QEventLoop wait;
        // A nested event loop, so the stage keeps handling messages during the wait and other
        // handlers can run before PlayEduFile is called. m_strPlayingFile still holds its former
        // value at that point.
        QTimer::singleShot(KRGetTiming().stagePlayFileWaitMs, &wait, &QEventLoop::quit);
        wait.exec();
    }
    const int result = CLessonFileServiceControl::GetInstance().PlayEduFile(startPercent, path.c_str());
    if (result) {
        ShowMainWebPanel(false);
        // A room video still marked as playing is ended. The notice is posted, not sent, so it is
        // handled after this call has returned, when ToggleLocalFilePlay has raised
        // m_bLocalPlaying and OnMediaPlayState therefore leaves the board alone.
        if (StageTermPlayVCR() || g_bPlayVCR) {
            StageTermSetPlayVCR(0);
            krgui::PostMessage(GetSafeHwnd(), WM_MEDIA_PLAY_STATE, 0, 1, nullptr);
        }
    }
    // Kept for later: seeking replays this path and cutting derives its target names from it.
    // EndLocalPlayback clears it.
    m_strPlayingFile = path;
    if (IsTeacher()) {
        m_bBoardShowsPlayback = true;
        ApplyLayout();
        ShowTeachingArea(false);
        if (m_stShowScreenShot) m_stShowScreenShot->SetDisplayStaticShow(1);
    }
    // Has to follow the block above, which may just have set the same mark to 0 for the room
    // video.
    StageTermSetPlayVCR(1);
    return result;
}

// Starts or stops local playback, whichever m_bLocalPlaying calls for, and returns true only if
// the state changed. fromCut tells that the cut button asked, in which case the caller places the
// bar itself.
bool CDialogStageEdu::ToggleLocalFilePlay(bool fromCut) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !g_pVentrel) return false;
    const bool teacher = IsTeacher();
    bool done = false;
    if (m_bLocalPlaying) {
        CLessonFileServiceControl::GetInstance().StopEduFile();
        StageTermRemoteEduControl(0, 0, 0, nullptr);
        if (teacher) {
            m_bBoardShowsPlayback = false;
            ApplyLayout();
            ShowTeachingArea(true);
        }
        if (m_pTeachingArea) m_pTeachingArea->EnableToolsStrip(1);
        if (m_stShowScreenShot) m_stShowScreenShot->EnableToolsStrip(1);
        ShowMainWebPanel(false);
        if (g_bPlayVCR) {
            StageTermSetPlayVCR(0);
            krgui::PostMessage(GetSafeHwnd(), WM_MEDIA_PLAY_STATE, 0, 1, nullptr);
        }
        done = true;
    } else {
        // The first reason that applies is shown, and the method leaves before a recording is
        // stopped or a file is chosen.
        const char* refusal = nullptr;
        if (teacher && g_pVentrel->IsRoomInClass())
            refusal = "您正在上课中，不能播放录制文件。";
        else if (!teacher && g_pVentrel->GetLoginUserType() == 2 && m_bInTeacherAnswer)
            refusal = "老师正在回答您的问题，不能播放录制文件。";
        else if (lesson->GetDisplayMode() != 0)
            refusal = "正在显示测验题目，不能播放录制文件。";
        if (refusal) {
            m_ask(refusal, "提示@10", 0);
            return false;
        }
        // The recording ends before the file is chosen, so cancelling the choice doesn't bring it
        // back: m_bRecording is cleared below in either case.
        if (m_bRecording) StopRecord();
        if (PlayLocalFile(0)) {
            if (m_pTeachingArea) m_pTeachingArea->EnableToolsStrip(0);
            if (m_stShowScreenShot) m_stShowScreenShot->EnableToolsStrip(0);
            done = true;
        }
    }
    m_bRecording = false;
    // A cancelled or failed start leaves the playing flags and the tools as they were.
    if (!done) return false;
    // Local and on-demand playback exclude each other. ResumePlayback depends on this: with both
    // flags up it resumes neither.
    if (m_bOnDemandPlaying) {
        m_bOnDemandPlaying = false;
        lesson->SetOnDemandMode(false);
    }
    // One flip serves both branches above; the tool sets below are chosen by the new state.
    m_bLocalPlaying = !m_bLocalPlaying;
    lesson->SetPlaybackActive(m_bLocalPlaying);
    const uint32_t option = lesson->GetRecordVideoOption() ? 0xF00000u : 0u;
    if (teacher && m_bLocalPlaying) {
        InitToolsShow(0x300E0 | option);
    } else if (teacher) {
        if (!fromCut) {
            // The flag is already down here, so PlaceCutBar only offers the pending cuts and
            // doesn't toggle the bar. The file name is still set, which the cutting needs.
            PlaceCutBar(true);
            if (m_pPlayBar) m_pPlayBar->hide();
            SetToolsStatus("cut", "show");
        }
        InitToolsShow(0x30030 | option);
    } else if (m_bLocalPlaying) {
        InitToolsShow(0x300E4);
    } else {
        if (m_pPlayBar) m_pPlayBar->hide();
        SetToolsStatus("cut", "show");
        InitToolsShow(0x30030);
    }
    return true;
}

// Seeks to a percentage of the lesson. An on-demand lesson is moved through the terminal and
// returns 0; a local file is started again at that point by the service, whose result is returned.
int CDialogStageEdu::SliderRecordFile(int percent) {
    CVentrelInfoEducation* lesson = Lesson();
    if (lesson && lesson->IsOnDemandMode()) {
        ShowMainWebPanel(false);
        StageTermRemoteEduControl(1, 1, static_cast<uint32_t>(percent), lesson->GetVodLessonInfo().pszPath.c_str());
        if (CStagePanel* tools = Panel(kPanelTools)) tools->Call("doCall", {"play_button", "normal"});
        m_bRemotePlayPause = false;
        // The flags are set again, not just assumed, so that a seek on demand also ends any local
        // state and a pause.
        m_bOnDemandPlaying = true;
        lesson->SetOnDemandMode(true);
        m_bLocalPlaying = false;
        lesson->SetPlaybackActive(false);
        m_nPlayPercent = m_nPlayStart = percent;
        m_bSliderPlay = true;
        return 0;
    }
    if (m_strPlayingFile.empty()) return 0;
    // These three are set before the service is called, so that position reports of the old play
    // are already filtered by SetPlayPosition when the new one begins.
    m_nPlayPercent = 0;
    m_nPlayStart = percent;
    m_bSliderPlay = true;
    KRLOG(kLog, 0, "SliderRecordFile = %u!\n", static_cast<unsigned>(percent));
    const int result = CLessonFileServiceControl::GetInstance().PlayEduFile(percent, m_strPlayingFile.c_str());
    if (result) ShowMainWebPanel(false);
    return result;
}

// Pauses or resumes the on-demand lesson only; local playback gets the message instead.
void CDialogStageEdu::PauseOnDemand() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !lesson->IsOnDemandMode() || lesson->GetVodLessonInfo().pszPath.empty()) {
        m_ask("只有在点播的时候才能暂停哦。", "温馨提示@10", 0);
        return;
    }
    // Flipped first, so the terminal's value and the button both follow the new state: 255 with
    // "clicked" for pause, 0 with "normal" for resume.
    m_bRemotePlayPause = !m_bRemotePlayPause;
    StageTermRemoteEduControl(1, 1, m_bRemotePlayPause ? 255 : 0, lesson->GetVodLessonInfo().pszPath.c_str());
    if (CStagePanel* tools = Panel(kPanelTools))
        tools->Call("doCall", {"play_button", m_bRemotePlayPause ? "clicked" : "normal"});
}

// Takes a position report in seconds and moves the bar and the page's slider. While a seek is
// pending, reports that don't fit the new start are dropped so the slider doesn't jump back.
void CDialogStageEdu::SetPlayPosition(int seconds) {
    CVentrelInfoEducation* lesson = Lesson();
    const int total = lesson ? lesson->GetVodLessonInfo().nSeconds : 0;
    // -1 is no position: it ends the waiting for a seek and moves nothing.
    if (seconds == -1) {
        KRLOG(kLog, 0, "Slider Play File nPos = %d m_bSliderPlay = %d!\n", seconds, m_bSliderPlay ? 1 : 0);
        m_bSliderPlay = false;
        return;
    }
    if (m_bSliderPlay) {
        // Reports of the play before the seek still come: the first one at
        // the new start is the new play's answer.
        const int percent = total > 0 ? static_cast<int>(static_cast<int64_t>(seconds) * 100 / total) : -1;
        // After a seek to 50 in a 600 second lesson, 300 s gives 50 and is taken, while 120 s (20)
        // and 336 s (56) are dropped. With no known length the percentage is -1, below any start
        // from 0 up, so only a report of -1 ends the wait.
        if (percent < m_nPlayStart || percent > m_nPlayStart + 5) {
            KRLOG(kLog, 0, "Slider Play File nPos = %d m_bSliderPlay = %d!\n", seconds, 1);
            return;
        }
        m_bSliderPlay = false;
    }
    // Guards the division below and also covers the case without a lesson.
    if (total <= 0) {
        KRLOG(kLog, 0, "SetWebSliderInfo m_orderVideo.lTime = 0!\n");
        m_nPlaySeconds = 0;
        m_nPlayPercent = 0;
        return;
    }
    m_nPlaySeconds = seconds;
    // Multiplied in 64 bits: seconds * 100 would overflow an int beyond about 21 million seconds.
    m_nPlayPercent = static_cast<int>(static_cast<int64_t>(seconds) * 100 / total);
    if (m_pPlayBar) m_pPlayBar->SetPosition(m_nPlayPercent);
    if (CStagePanel* tools = Panel(kPanelTools))
        tools->Call("doCall", {"playSlider", std::to_string(seconds), std::to_string(total), "0"});
}

// Moves the cut bar onto the board. With toggle it also offers to cut the ranges marked so far
// and, while a file plays, shows or hides the bar; without toggle only the place changes.
void CDialogStageEdu::PlaceCutBar(bool toggle) {
    if (!m_pPlayBar) return;
    // Over the lower edge of the board that shows the lesson.
    QWidget* board = m_bBoardShowsPlayback ? StudentBoardWidget() : static_cast<QWidget*>(m_pTeachingArea);
    // Without a student board the bar falls back to the teaching area; with neither it keeps its
    // old place.
    if (!board && m_pTeachingArea) board = m_pTeachingArea;
    if (board) {
        const QRect r(board->mapTo(this, QPoint(0, 0)), board->size());
        // The bar is 30 high and starts 25 above the board's lower edge, so it hangs 5 below it: a
        // board at 100 with height 400 gives a bar from 475 to 505.
        m_pPlayBar->setGeometry(r.left(), r.top() + r.height() - 25, r.width(), 30);
        m_pPlayBar->raise();
    }
    if (!toggle) return;
    if (m_pPlayBar->isVisible() && m_pPlayBar->CloseMarks() == 0 &&
        m_ask("是否进行切割", "信息提示", KR_MB_YESNO) == 6) {
        // One counter runs through all ranges, so each search for a name starts after the last
        // name used. The first cut that returns 0 ends the loop, and the remaining ranges are not
        // popped.
        int counter = 1, start = 0, end = 0;
        while (m_pPlayBar->PopRange(&start, &end))
            if (!CutRecordFile(start, end, &counter)) break;
    }
    if (m_bLocalPlaying) {
        // Reset comes after the cutting, since the marked ranges are read from the bar above.
        m_pPlayBar->Reset(false);
        if (m_pPlayBar->isHidden()) {
            m_pPlayBar->show();
            SetToolsStatus("cut", "clicked");
        } else {
            m_pPlayBar->hide();
            SetToolsStatus("cut", "show");
        }
    }
}

// Asks the service to cut one range of the playing file into a new file beside it. The outcome
// arrives later as WM_LESSONFILE_EDIT_REPLY; the return value only tells how the request went,
// with 0 when no request was made.
int CDialogStageEdu::CutRecordFile(int start, int end, int* counter) {
    if (m_strPlayingFile.empty() || !counter) return 0;
    const size_t dot = m_strPlayingFile.rfind('.');
    const size_t slash = m_strPlayingFile.rfind('/');
    // A dot counts only after the last slash: "/rec/a.edu" gives "/rec/a", while "/rec.d/a" stays
    // whole.
    const std::string stem =
        dot != std::string::npos && (slash == std::string::npos || dot > slash) ? m_strPlayingFile.substr(0, dot)
                                                                                 : m_strPlayingFile;
    // Every range gets a name of its own, and no file is written over.
    std::string dst;
    // With a_1(切割).edu present and a counter of 1, a_2(切割).edu is taken and the counter becomes 3.
    // Moving the counter on matters because the file just requested may not exist yet when the
    // next range looks for a name.
    int n = std::max(1, *counter);
    for (; n <= kMaxCutCounter; ++n) {
        dst = stem + "_" + std::to_string(n) + "(切割).edu";
        if (!FileExists(dst)) break;
    }
    if (n > kMaxCutCounter) {
        KRLOG(kLog, 6, "CutRecordFile: no free name for %s\n", m_strPlayingFile.c_str());
        m_ask("切割文件的名称已用完，不能切割。请先移走以前切割出的文件。", "文件切割@3", 0);
        *counter = n + 1;
        return 0;
    }
    *counter = n + 1;
    return CLessonFileServiceControl::GetInstance().CutEduFile(start, end, m_strPlayingFile.c_str(), dst.c_str());
}

// Joins two or more chosen .edu files into a new file in the record folder. Other file types are
// passed over, and the result comes back as an edit reply.
void CDialogStageEdu::MergeRecordFiles() {
    const std::string folder = RecordFolder();
    std::vector<std::string> chosen;
    if (m_chooseFiles) {
        chosen = m_chooseFiles(false, kEduFilter, folder + "/");
    } else {
        CKRFileDialog dlg(true, "edu", nullptr, 0, kEduFilter, this);
        dlg.setDirectory(QString::fromStdString(folder));
        if (dlg.DoModal() != 1) return;
        // In the order the files were chosen.
        for (const auto& item : dlg.Items()) chosen.push_back(item.strFullPath);
    }
    std::vector<std::string> edu;
    for (const std::string& p : chosen)
        if (EndsWithEdu(p)) edu.push_back(p);
    // Nothing chosen ends silently; a choice with fewer than two .edu files, such as a.edu and
    // b.txt, gets the message below.
    if (chosen.empty()) return;
    if (edu.size() < 2) {
        m_ask("请选择一个以上的文件!", "信息提示@3", 0);
        return;
    }
    // The service takes one folder and the names in it.
    const size_t slash = edu[0].rfind('/');
    // The folder of the first file stands for all of them, so the choice must come from one
    // folder. A bare name means the current one.
    const std::string from = slash == std::string::npos ? std::string(".") : edu[0].substr(0, slash);
    std::string names;
    for (const std::string& p : edu) {
        const size_t s = p.rfind('/');
        // Each name is followed by a bar, the last one too: "a.edu|b.edu|".
        names += (s == std::string::npos ? p : p.substr(s + 1)) + "|";
    }
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char name[128];
    // Zero-padded fields from year to second, so sorting the names also sorts the merges by time.
    snprintf(name, sizeof name, "录像合并_%4d_%02d_%02d_%02d_%02d_%02d.edu", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    const std::string dst = folder + "/" + name;
    KRLOG(kLog, 0, "MergeRecordFiles %s into %s\n", names.c_str(), dst.c_str());
    CLessonFileServiceControl::GetInstance().MergeEduFile(from.c_str(), names.c_str(), dst.c_str(), 0);
}

// Starts or stops a media file of the room. Only a video takes the board and pauses the tape;
// other media just play.
void CDialogStageEdu::PlayVCR(bool start, uint32_t mediaId, const std::string& path, uint32_t value, bool video) {
    CVentrelInfoEducation* lesson = Lesson();
    if (start && mediaId) {
        if (lesson) lesson->ShowWebDialog("正在打开多媒体文件, 请稍候...");
        StageTermMediaControlFile(3, mediaId, 0, path.c_str(), value, video ? 1 : 0);
        KRLOG(kLog, 0, "PlayVCR start id = %d, path = %s\n", static_cast<int>(mediaId), path.c_str());
        StageTermSetPlayVCR(1);
        if (video) {
            if (m_pTape) m_pTape->SetPauseTape(1);
            krgui::SendMessage(GetSafeHwnd(), WM_VIDEO_STATIC_DBCLICK, 0, 1);
            g_bPlayVCR = 1;
        }
        return;
    }
    // A start without a media id is ignored and must not fall into the stop below.
    if (start) return;
    StageTermSetPlayVCR(0);
    StageTermMediaControl(2, 0, 1);
    KRLOG(kLog, 0, "PlayVCR stop play !\n");
    // The terminal is stopped for everyone, but the dialog, the tape and the board are put back
    // here only for the teacher.
    if (!IsTeacher()) return;
    if (lesson) lesson->HideWebDialog();
    g_bPlayVCR = 0;
    if (m_pTape) m_pTape->SetPauseTape(0);
    if (m_pTeachingArea) m_pTeachingArea->EnableToolsStrip(1);
    m_bBoardShowsPlayback = false;
    ApplyLayout();
    ShowTeachingArea(true);
}

// Returns false for commands it doesn't know, so that the caller can try elsewhere. r is emptied
// as soon as the group, or for "tc" the name, matches.
bool CDialogStageEdu::PlaybackCommand(const std::string& group, const std::vector<std::string>& p, std::string& r) {
    const std::string& name = JsParam(p, 0);
    if (group == "tc") {
        if (!JsNameIs(name, "mediaPlay")) return false;
        r.clear();
        CVentrelInfoEducation* lesson = Lesson();
        const int remote = lesson ? lesson->GetRemoteContorlStatus() : 0;
        const char* refusal = remote == REMOTE_CONTROL_STARTED     ? "正在展示学员桌面，不能进行VCR操作。"
                              : remote == REMOTE_CONTROL_REQUESTED ? "申请了展示学员桌面的操作，请等待学员响应。\n暂不能进行VCR操作。"
                              : m_bLocalPlaying                    ? "正在播放录像文件。"
                                                                   : nullptr;
        if (refusal) {
            // The page is told that playing has ended even though it never began, so the member
            // list doesn't keep showing the file as playing.
            if (CStagePanel* list = Panel(kPanelMemberList)) list->Call("playEnd", {});
            m_ask(refusal, "提示@10", 0);
            return true;
        }
        // Page arguments in order: "1" to start, the media id, the path, a value passed on to the
        // terminal, and "v" for video.
        PlayVCR(JsParam(p, 1) == "1", static_cast<uint32_t>(JsNumber(p, 2)), JsParam(p, 3),
                static_cast<uint32_t>(JsNumber(p, 4)), JsParam(p, 5) == "v");
        return true;
    }
    if (group != "Tools") return false;
    r.clear();
    if (JsNameIs(name, "TB_LocalFilePlay")) {
        ToggleLocalFilePlay(false);
    } else if (JsNameIs(name, "TB_Play")) {
        PauseOnDemand();
    } else if (JsNameIs(name, "TS_Play")) {
        // Maps slider steps 1 to 20 onto 0 to 100 percent: 1 gives 0, 10 gives 900 / 19 = 47, 20
        // gives 100.
        SliderRecordFile(static_cast<int>((JsNumber(p, 1) * 100 - 100) / 19));
    } else if (JsNameIs(name, "TB_Merge")) {
        MergeRecordFiles();
    } else if (JsNameIs(name, "TB_Cut")) {
        // Without a file playing one is chosen and played first.
        if (m_bLocalPlaying || ToggleLocalFilePlay(true)) PlaceCutBar(true);
    } else {
        return false;
    }
    return true;
}

// Takes a recorded lesson up again at the last known percentage, for instance when the terminal
// has to be set up anew.
void CDialogStageEdu::ResumePlayback() {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return;
    // At most 95, so that the five percent SetPlayPosition accepts after a seek end at 100.
    const int at = std::clamp(m_nPlayPercent, 0, 95);
    if (m_bLocalPlaying && !m_bOnDemandPlaying) {
        StageTermRemoteEduControl(1, 0, 0, nullptr);
        QEventLoop wait;
        QTimer::singleShot(KRGetTiming().stagePlayFileWaitMs, &wait, &QEventLoop::quit);
        // The same wait for the terminal as in PlayLocalFile. Should playback end meanwhile, the
        // file name is empty and SliderRecordFile does nothing.
        wait.exec();
        SliderRecordFile(at);
    } else if (m_bOnDemandPlaying && !m_bLocalPlaying) {
        StageTermRemoteEduControl(1, 1, static_cast<uint32_t>(at), lesson->GetVodLessonInfo().pszPath.c_str());
    }
}

// Follows the state of a room media file: 0 ended, 1 opened, 2 carries the id of the file playing,
// 3 the file does not exist.
void CDialogStageEdu::OnMediaPlayState(WPARAM state, LPARAM value) {
    CVentrelInfoEducation* lesson = Lesson();
    CStagePanel* list = Panel(kPanelMemberList);
    switch (state) {
        case 0:
            g_bPlayVCR = 0;
            // A recorded lesson uses the same board, so the teacher's board is put back only when
            // neither kind of recorded playback is running.
            if (IsTeacher() && !m_bLocalPlaying && !m_bOnDemandPlaying) {
                if (m_pTape) m_pTape->SetPauseTape(0);
                if (m_pTeachingArea) m_pTeachingArea->EnableToolsStrip(1);
                m_bBoardShowsPlayback = false;
                ApplyLayout();
                ShowTeachingArea(true);
                if (list) list->Call("playEnd", {});
                // Only value 1 also tells the terminal to stop; other values just put the stage
                // back.
                if (value == 1) StageTermMediaControl(2, 0, 1);
            }
            break;
        case 1:
            if (lesson) lesson->HideWebDialog();
            // A zero value merely takes the waiting dialog away and leaves board and tape as they
            // are.
            if (value) {
                g_bPlayVCR = 1;
                if (m_pTape) m_pTape->SetPauseTape(1);
                if (m_stShowScreenShot) m_stShowScreenShot->EnableToolsStrip(0);
                if (IsTeacher()) {
                    m_bBoardShowsPlayback = true;
                    ApplyLayout();
                    ShowTeachingArea(false);
                }
                if (m_stShowScreenShot) m_stShowScreenShot->SetDisplayStaticShow(1);
            }
            break;
        case 2:
            StageTermSetPlayVCR(1);
            SetPlayingFid(static_cast<uint32_t>(value));
            break;
        case 3:
            if (lesson) lesson->HideWebDialog();
            if (list) list->Call("playEnd", {});
            m_ask("多媒体文件不存在!", "提示", 0);
            break;
        default:
            // The video time bases (255, 256) are taken by the seats' handler.
            KRLOG(kLog, 0, "media play state %u (%ld) not known\n", static_cast<unsigned>(state),
                  static_cast<long>(value));
            break;
    }
}
