// The stage's file transfers: the FTP items it makes for the bulletin's
// shared files, the toolbox's courseware and the chat's pictures, each step
// of them shown on its page, and the courseware file choice.
#include "DialogStageEdu.h"
#include "DialogSimplWeb2.h"

#include <unistd.h>

#include <QFileDialog>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "CoursewareTranscode.h"
#include "KRCommon.h"
#include "KRFileDialog.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRWndMessages.h"
#include "StagePageRules.h"
#include "VentrelInfoEducation.h"
#include "WinUtility.h"

// The increment comes first, so the first key is 1. Courseware items are keyed by the web
// service's record id instead, so equal numbers can occur in both series; OnFtpFinished tells them
// apart by the media kind before it looks in a map.
int32_t CDialogStageEdu::NextTransferKey() {
    static std::atomic<int32_t> s_key{0};
    return ++s_key;
}

std::vector<std::string> CDialogStageEdu::ChooseFilesNow(bool save, const std::string& filter,
                                                         const std::string& proposed) {
    // A chooser set in m_chooseFiles replaces the dialog entirely. Callers take an empty result as
    // nothing chosen.
    if (m_chooseFiles) return m_chooseFiles(save, filter, proposed);
    CKRFileDialog dlg(!save, nullptr, proposed.empty() ? nullptr : proposed.c_str(), 0, filter.c_str(), this);
    if (save) dlg.setOption(QFileDialog::DontConfirmOverwrite, false);
    if (dlg.DoModal() != 1) return {};
    std::vector<std::string> out;
    // Several files come in the order the user chose them; a typed name
    // leaves no items.
    if (!save)
        for (const KRFileDialogItem& item : dlg.Items()) out.push_back(item.strFullPath);
    // This also serves the save case, which never reads the items above.
    if (out.empty())
        for (const QString& f : dlg.selectedFiles()) out.push_back(f.toStdString());
    return out;
}

// Builds one item and hands it to the lesson's queue. False means that nothing was queued: there
// is no such server, the remote path was refused, or an upload failed the size check. The caller
// must then drop whatever it prepared under the key, because no progress message will come for it.
bool CDialogStageEdu::QueueFtpItem(int server, uint8_t kind, int32_t key, const std::string& remotePath,
                                   bool absolute, const std::string& localPath, uint8_t flags, bool atFront,
                                   const std::function<void(const FtpItem&)>& beforeQueue) {
    CVentrelInfoEducation* lesson = Lesson();
    const FtpServerInfo* info = lesson ? lesson->GetFtpServerInfo(server) : nullptr;
    if (!info) {
        KRLOG("CDialogStageEdu", 1, "no FTP server %d for item %d\n", server, key);
        return false;
    }
    auto item = std::make_shared<FtpItem>();
    bool givenAbsolute = false;
    if (!FtpRemotePath(info->pszPath, remotePath, absolute, &item->remotePath, &givenAbsolute)) {
        KRLOG("CDialogStageEdu", 1, "remote path of item %d leaves the server's root: refused\n", key);
        return false;
    }
    item->server = info;
    item->localPath = localPath;
    item->message = WM_FTP_PROGRESS;
    item->hWnd = GetSafeHwnd();
    item->key = key;
    item->kind = kind;
    // The server number doubles as the media kind, and OnFtpProgress and OnFtpFinished choose the
    // page and the follow-up work by it.
    item->mediaKind = static_cast<uint8_t>(server);
    // The flag records what FtpRemotePath found out about the path, not the caller's wish in the
    // absolute argument.
    item->flags = static_cast<uint8_t>(flags | (givenAbsolute ? kFtpFlagAbsolutePath : 0));
    if (kind == FtpItem::KIND_DOWNLOAD) {
        const std::string host = CVentrelInfoBase::GetFtpServerAddress(item.get());
        // The port is written only when it differs from the FTP default: port 21 gives just the
        // host, port 2121 gives host:2121.
        item->url = "ftp://" + host + (info->nPort == 21 ? "" : ":" + std::to_string(info->nPort)) + item->remotePath;
    } else if (kind == FtpItem::KIND_DELETE) {
        // A delete carries its bare remote path here, and OnFtpFinished later cuts the file's name
        // out of it for the notice.
        item->url = item->remotePath;
    } else if (!lesson->CheckFtpItemSizeLimit(item.get())) {
        return false;
    }
    // Runs only after the checks have passed and before the item is handed over, so a caller can
    // record the key without having to undo it for a refused item.
    if (beforeQueue) beforeQueue(*item);
    lesson->AddFtpItem(std::move(item), atFront);
    return true;
}

// The map owns the job from here on, under the job's unKey. A job already held under that key is
// freed first; for a new key the slot starts as null, and deleting null does nothing.
void CDialogStageEdu::AdoptCoursewareJob(TranscodeJob* job) {
    if (!job) return;
    auto& slot = m_coursewareJobs[static_cast<int32_t>(job->unKey)];
    delete slot;
    slot = job;
}

namespace {

// Upload lines go to the teacher toolbox's page while it is open.
void ToolboxLine(const char* text) {
    CDialogStageEdu* stage = CDialogStageEdu::GetInstance();
    CDialogSimplWeb2* box = stage ? stage->Toolbox() : nullptr;
    if (!box || !CDialogSimplWeb2::PostScriptCall(box, "dispInfo", text, false))
        KRLOG("CDialogStageEdu", 0, "toolbox line (no toolbox): %s\n", text);
}

}  // namespace

// Follows one transfer at a time. FTP_REPORT_TAKEN makes its item the current one, the size,
// progress and done steps bring only a value that is applied to that item, and FTP_REPORT_FINISHED
// clears it. General and video files report to the toolbox, shared files to the bulletin page.
void CDialogStageEdu::OnFtpProgress(WPARAM step, LPARAM lParam) {
    std::unique_ptr<FtpItem> item;
    // Only these three steps carry an FtpItem, which this method then owns and frees. In the other
    // steps lParam is a number or a heap text, and wrapping it here would delete something that is
    // no item.
    if (step == FTP_REPORT_QUEUED || step == FTP_REPORT_TAKEN || step == FTP_REPORT_FINISHED)
        item.reset(reinterpret_cast<FtpItem*>(lParam));
    CStagePanel* bulletin = Panel(kPanelBulletin);
    const auto bulletinCall = [bulletin](const char* fn, std::vector<std::string> args) {
        if (bulletin && bulletin->HasDocument()) bulletin->Call(fn, args);
    };
    char line[512];
    switch (step) {
        case FTP_REPORT_QUEUED:
            if (item && item->kind == FtpItem::KIND_UPLOAD && item->mediaKind <= FTP_SERVER_VIDEO) {
                snprintf(line, sizeof line, "ftp&&&%d||ftpAddIn||%d,%lld", item->mediaKind, item->key,
                         static_cast<long long>(item->fileSize));
                ToolboxLine(line);
            }
            break;
        case FTP_REPORT_TAKEN: {
            // A delete has no progress to show, so it does not become the current item. Its result
            // is told in OnFtpFinished.
            if (!item || item->kind == FtpItem::KIND_DELETE) break;
            const FtpItem& it = *item;
            m_nFtpTotal = it.fileSize;
            m_nFtpDone = 0;
            // Zero means that no time has been taken yet; the first progress step then counts 2 ms
            // as elapsed instead of measuring from zero.
            m_dwFtpTick = 0;
            if (it.mediaKind <= FTP_SERVER_VIDEO) {
                auto job = m_coursewareJobs.find(it.key);
                std::string name;
                // Courseware is shown by its job's title, since the local path may be that of a
                // converted copy. Other files use the part after the last slash; without a slash,
                // npos + 1 wraps to 0 and the whole path is kept.
                if (it.mediaKind == FTP_SERVER_GENERAL && job != m_coursewareJobs.end() && job->second)
                    name = job->second->pszFileName;
                else
                    name = it.localPath.substr(it.localPath.find_last_of("/\\") + 1);
                char shown[64];
                CopyStringEllipsis(shown, name.c_str(), 64);
                m_szFtpName = shown;
                snprintf(line, sizeof line, "ftp&&&%d||ftpInit||%d", it.mediaKind, it.key);
                ToolboxLine(line);
                PostSystemTextToMainWnd(krgui::NewHeapText(("开始上传：" + m_szFtpName).c_str()));
            } else if (it.mediaKind == FTP_SERVER_SHARE) {
                bulletinCall("ftpInit", {std::to_string(it.key), it.kind == FtpItem::KIND_UPLOAD ? "1" : "0"});
            }
            // The reference "it" stays valid, as only the pointer moves and not the item. From now
            // on the item lives until the finished step or the next taken one.
            m_pFtpCurrent = std::move(item);
            break;
        }
        case FTP_REPORT_SIZE:
            m_nFtpTotal = static_cast<int64_t>(lParam);
            m_nFtpDone = 0;
            // Restarts the rate measurement: the next progress step counts its bytes and time from
            // this moment.
            m_dwFtpTick = GetMsTick();
            break;
        case FTP_REPORT_PROGRESS: {
            const uint32_t now = GetMsTick();
            const int64_t elapsed = m_dwFtpTick ? static_cast<int64_t>(now - m_dwFtpTick) : 2;
            const int64_t done = static_cast<int64_t>(lParam);
            // The rate covers the stretch since the previous report, not the whole transfer, so
            // the old count and tick are replaced only after this call.
            const FtpRate rate = FtpProgressRate(done, m_nFtpDone, m_nFtpTotal, elapsed);
            m_nFtpDone = done;
            m_dwFtpTick = now;
            // The counters above are kept up to date even when no item is current; only the
            // display needs one.
            if (!m_pFtpCurrent) break;
            const FtpItem& it = *m_pFtpCurrent;
            if (it.mediaKind <= FTP_SERVER_VIDEO) {
                snprintf(line, sizeof line, "ftp&&&%d||ftpTransfer||%d,%lld,%d", it.mediaKind, it.key,
                         static_cast<long long>(rate.speed), rate.percent);
                ToolboxLine(line);
            } else if (it.mediaKind == FTP_SERVER_SHARE) {
                bulletinCall("ftpTransfer", {std::to_string(it.key), std::to_string(rate.speed),
                                             std::to_string(rate.percent),
                                             it.kind == FtpItem::KIND_UPLOAD ? "1" : "0"});
            }
            break;
        }
        case FTP_REPORT_DONE:
            if (!m_pFtpCurrent) break;
            // Marks the current item only. OnFtpFinished reads the flags of the item that the
            // finished step brings.
            if (lParam)
                m_pFtpCurrent->flags |= FtpItem::FLAG_SUCCEEDED;
            else
                m_pFtpCurrent->flags &= static_cast<uint8_t>(~FtpItem::FLAG_SUCCEEDED);
            if (m_pFtpCurrent->mediaKind <= FTP_SERVER_VIDEO)
                PostSystemTextToMainWnd(krgui::NewHeapText(
                    ("上传：" + m_szFtpName + "  " + (lParam ? "成功" : "失败") + ".").c_str()));
            // Only the lesson video's job ends the end-of-lesson upload.
            if (m_pFtpCurrent->mediaKind == FTP_SERVER_VIDEO) OnAutoUploadOver(true);
            break;
        case FTP_REPORT_ERROR:
            if (lParam && m_pFtpCurrent) m_ask(reinterpret_cast<const char*>(lParam), "FTP失败@20", KR_MB_OK);
            // The text belongs to this message, so it is freed whether or not a box was shown, and
            // only after the box has used it.
            krgui::FreeHeapText(lParam);
            if (m_pFtpCurrent && m_pFtpCurrent->mediaKind == FTP_SERVER_VIDEO) OnAutoUploadOver(false);
            break;
        case FTP_REPORT_FINISHED:
            // The follow-up runs before the current item is dropped. The finished item itself is
            // freed when this method returns.
            if (item) OnFtpFinished(*item);
            m_pFtpCurrent.reset();
            break;
        default:
            break;
    }
}

// Closes the books on one transfer. Chat pictures come first because they count even when failed
// or cancelled; then cancelled items are tidied away without a word to the pages; what is left is
// reported by its media kind.
void CDialogStageEdu::OnFtpFinished(const FtpItem& it) {
    CVentrelInfoEducation* lesson = Lesson();
    const bool ok = (it.flags & FtpItem::FLAG_SUCCEEDED) != 0;
    const bool cancelled = (it.flags & FtpItem::FLAG_CANCELLED) != 0;
    const bool upload = it.kind == FtpItem::KIND_UPLOAD;
    char line[512];
    Event("ftp finished:" + std::to_string(it.mediaKind) + ":" + std::to_string(it.key) + (ok ? ":ok" : ":failed"));
    // A picture counts down its message whatever became of it, so that the
    // message goes and its record is freed.
    if (it.mediaKind == FTP_SERVER_IMAGE) {
        auto found = m_pendingSends.find(it.key);
        if (found == m_pendingSends.end()) return;
        // The pictures of one message share a record, each under its own key. With three pictures,
        // remaining goes 3, 2, 1, 0 and the last one to finish sends the message. This copy of the
        // pointer keeps the record alive after its map entry is erased.
        std::shared_ptr<PendingChatSend> pending = found->second;
        m_pendingSends.erase(found);
        if (pending->remaining > 0) --pending->remaining;
        if (pending->remaining > 0) return;
        std::string text = pending->text;
        // The picture folder's address is built from the remote path of the last picture to
        // finish. Without a lesson or an image server the text is sent unchanged.
        if (const FtpServerInfo* image = lesson ? lesson->GetFtpServerInfo(FTP_SERVER_IMAGE) : nullptr)
            text = ReplaceChatPictureFolder(text, ChatPictureFolderUrl(image->pszHttpUrl, image->pszPath,
                                                                       it.remotePath));
        SendChatText(text, pending->receiverId, pending->showLocally);
        return;
    }
    // Must come before the switch, which would treat a cancelled item as a failed one and call the
    // page's ftpClear or ftpFinished for it.
    if (cancelled) {
        if (it.mediaKind == FTP_SERVER_GENERAL) {
            auto job = m_coursewareJobs.find(it.key);
            // The converted copy's path is held only by the job, so the file is removed before the
            // job is freed.
            if (job != m_coursewareJobs.end() && job->second) {
                ::unlink(job->second->pszOutput.c_str());
                delete job->second;
                m_coursewareJobs.erase(job);
            }
        }
        return;
    }
    switch (it.mediaKind) {
        case FTP_SERVER_GENERAL: {
            auto job = m_coursewareJobs.find(it.key);
            // Only uploads that still have an adopted job go on. For others there is no record to
            // complete and no copy to remove.
            if (!upload || job == m_coursewareJobs.end()) break;
            if (ok && lesson) {
                // The job is only lent for this call; it is freed below on success and failure
                // alike.
                lesson->UploadCoursesFile(4, job->second, &it);
            } else {
                snprintf(line, sizeof line, "ftp&&&%d||ftpClear||%d", it.mediaKind, it.key);
                ToolboxLine(line);
            }
            // The converted copy was only for the upload.
            if (job->second) ::unlink(job->second->pszOutput.c_str());
            delete job->second;
            m_coursewareJobs.erase(job);
            break;
        }
        case FTP_SERVER_VIDEO:
            if (upload && ok && lesson) {
                lesson->LessonVideoUploadEnd(static_cast<uint32_t>(it.key), it.remotePath.c_str());
            } else if (upload) {
                snprintf(line, sizeof line, "ftp&&&%d||ftpClear||%d", it.mediaKind, it.key);
                ToolboxLine(line);
            } else if (it.kind == FtpItem::KIND_DELETE && ok) {
                // For a path such as /video/a.mp4 this gives a.mp4; a path without a slash is kept
                // whole.
                const std::string name = it.url.substr(it.url.rfind('/') + 1);
                PostSystemTextToMainWnd(krgui::NewHeapText(("删除：" + name + " 成功.").c_str()));
            }
            break;
        case FTP_SERVER_SHARE:
            if (it.kind == FtpItem::KIND_DELETE) break;
            if (CStagePanel* b = Panel(kPanelBulletin); b && b->HasDocument())
                b->Call("ftpFinished", {std::to_string(it.key), upload ? "1" : "0", ok ? "1" : "0"});
            // The page hears of every finished upload and download, but only a successful upload
            // is registered with the web service as a shared document.
            if (upload && ok && lesson) {
                ShareDocItem doc;
                doc.byAct = 1;
                doc.unId = static_cast<uint32_t>(it.key);
                doc.strLocalPath = it.localPath;
                doc.strUrl = it.remotePath;
                doc.nFileSize = static_cast<int32_t>(it.fileSize);
                lesson->ShareDocToWeb(doc);
            }
            break;
        default:
            break;
    }
}

// Lets the user choose files and asks the web service for a record for each one. The result counts
// the requests sent, not the files stored: each job waits in m_coursewareAdds until
// OnCoursewareAdded receives its answer, and only then goes on to be transcoded.
int CDialogStageEdu::AddCoursewareFiles(const std::string& prefix) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return 0;
    static const char kFilter[] =
        "教育课件(*.wma; *.aiff; *.mp3; *.wav; *.AVI; *.MPEG; *.MP4; *.RM; *.RMVB; *.mpeg4; *.3gp; *.wmv; *.flv)|"
        "*.wma; *.aiff; *.mp3; *.wav; *.AVI; *.MPEG; *.MP4; *.RM; *.RMVB; *.mpeg4; *.3gp; *.wmv; *.flv|"
        "*.wma|*.wma|*.aiff|*.aiff|*.mp3|*.mp3|*.wav|*.wav|*.AVI|*.AVI|*.MPEG|*.MPEG|*.MP4|*.MP4|*.RM|*.RM|"
        "*.RMVB|*.RMVB|*.mpeg4|*.mpeg4|*.3gp|*.3gp|*.wmv|*.wmv|*.flv|*.flv|";
    const std::vector<std::string> paths = ChooseFilesNow(false, kFilter, std::string());
    int count = 0;
    for (const std::string& path : paths) {
        const uint8_t kind = CoursewareMediaKind(path);
        // The dialog's filter is not enough, since a name can be typed in; kind 0 skips the file
        // and the loop goes on with the next.
        if (kind == 0) {
            KRLOG("CDialogStageEdu", 0, "not courseware: %s\n", path.c_str());
            continue;
        }
        std::string title;
        if (!prefix.empty()) {
            // The prefix is cut to 60 bytes plus the closing zero, which leaves room for the
            // file's own name in the 120 bytes of the full title.
            char head[61];
            CopyStringEllipsis(head, prefix.c_str(), sizeof head);
            title = std::string(head) + " ";
        }
        const size_t slash = path.find_last_of("/\\");
        const std::string file = path.substr(slash == std::string::npos ? 0 : slash + 1);
        // The last dot ends the title: Unit.1.mp4 becomes Unit.1. A name without a dot gives npos,
        // and substr then keeps all of it.
        const size_t dot = file.rfind('.');
        char rest[121];
        CopyStringEllipsis(rest, (title + file.substr(0, dot)).c_str(), sizeof rest);
        auto* job = new TranscodeJob;
        job->pszSource = path;
        // The record's title and file name, in its order.
        job->pszFileName = rest;
        job->pszRemark = file;
        job->byType = kind;
        // Kinds above 4 count as video, so kind 4 gives 0 and kind 5 gives 1.
        job->bVideo = kind > 4 ? 1 : 0;
        Event("courseware:" + file + ":" + std::to_string(kind) + ":" + std::to_string(job->bVideo));
        // Tags of every stage of the process: a late answer for a stage
        // that is gone never matches a job of the next one.
        static uint32_t s_tag = 0;
        // Zero is never used as a tag: after 4294967295 the counter wraps to 0 and is moved on to
        // 1.
        if (++s_tag == 0) ++s_tag;
        const uint32_t tag = s_tag;
        // When the request is not accepted no answer will come for the tag, so the job is freed
        // here and not counted.
        if (!lesson->UploadCoursesFile(1, job, nullptr, tag)) {
            delete job;
            continue;
        }
        m_coursewareAdds[tag] = job;
        ++count;
    }
    return count;
}

// Receives the web service's answer to a request made in AddCoursewareFiles and takes ownership of
// it. The result must not be null, as its tag is read at once.
void CDialogStageEdu::OnCoursewareAdded(JsonReaderParam* result) {
    std::unique_ptr<JsonReaderParam> r(result);
    TranscodeJob* job = nullptr;
    if (auto it = m_coursewareAdds.find(r->dwSpare1); it != m_coursewareAdds.end()) {
        job = it->second;
        // Taken out of the map straight away, so that a second answer with the same tag finds no
        // job and cannot free or queue it twice.
        m_coursewareAdds.erase(it);
    }
    CVentrelInfoEducation* lesson = Lesson();
    // Zero stands for no usable record, whether the lesson is gone or the answer holds no id.
    const uint32_t id = lesson ? lesson->CoursesFileRecordId(*r) : 0;
    if (job && id && lesson && !m_bClosing) {
        // The id must be set before the job is handed on, because AdoptCoursewareJob files the job
        // under it and the upload's reports are matched to the job by the same number.
        job->unKey = id;
        Event("courseware record:" + std::to_string(id));
        lesson->AddTranscodeItem(job);
    } else if (job) {
        KRLOG("CDialogStageEdu", 1, "courseware %s got no id from the web service%s\n", job->pszRemark.c_str(),
              m_bClosing ? " (the stage is closing)" : "");
        Event("courseware dropped:" + job->pszRemark);
        // No one else holds the job at this point: it has left the waiting map and was never given
        // to the transcoder.
        delete job;
    }
    // The lesson object tells a failure and hands the record to the toolbox.
    if (g_pVentrel) g_pVentrel->OnWebAccessResult(r.release());
}
