// The lesson object's web actions, its log-in and the results of its queued
// requests.
#include <cstring>
#include <ctime>

#include "CommandLine.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRPlatform.h"
#include "KrWinApp.h"
#include "LessonWebText.h"
#include "UserStore.h"
#include "VentrelInfoEducation.h"
#include "WinUtility.h"

using namespace lessonweb;

namespace {

// Passes true as the convert argument of JsonGetString. When that call writes nothing, the result
// is an empty string, so callers can test for a missing text with empty().
std::string JsonText(const Json::Value& v) {
    std::string out;
    JsonGetString(v, out, true);
    return out;
}

std::string Plain(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

}  // namespace

// A missing reader counts as a failed read, so callers handle both cases with one test. The reply
// is usable only after true.
bool CVentrelInfoEducation::ReadWebJson(const std::string& query, Json::Value& reply) {
    return m_pHttpJsonReader && m_pHttpJsonReader->ReadJson(query.c_str(), reply);
}

void CVentrelInfoEducation::RunWebRequest(JsonReaderParam* request) {
    DoHttpJsonReader(request);
}

// Builds a request that the caller owns. funcNum is the number by which OnWebAccessResult later
// picks its case, so a queued request needs a case there if its reply is to be handled.
std::unique_ptr<JsonReaderParam> CVentrelInfoEducation::NewRequest(const std::string& query, uint8_t funcNum) const {
    auto r = std::make_unique<JsonReaderParam>();
    r->pReader = m_pHttpJsonReader;
    r->strUrl = query;
    r->SetStandard(funcNum);
    return r;
}

// Shared by the first read of the lesson and by the reply to a state change, so both leave the
// same fields in step with the server's record.
void CVentrelInfoEducation::ApplyLessonTimes(const Json::Value& lesson) {
    m_byLessonState = static_cast<uint8_t>(JsonToUInt(JsonMember(lesson, "state")));
    m_unStartTime = JsonToUInt(JsonMember(lesson, "st"));
    m_unEndTime = JsonToUInt(JsonMember(lesson, "et"));
    m_nLessonMinute = JsonToUInt(JsonMember(lesson, "minute"));
    SetRealStartTime(JsonToUInt(JsonMember(lesson, "rst")));
    SetRealEndTime(JsonToUInt(JsonMember(lesson, "ret")));
    // A record without the server's time leaves the own clock as it is.
    const int64_t serverNow = JsonToUInt(JsonMember(lesson, "now"));
    // The offset is server time minus local time in seconds: a server at 1000 and a local clock at
    // 940 give 60. The subtraction is done in 64 bits before it is narrowed to the signed field.
    m_nServerTimeOffset = serverNow ? static_cast<int32_t>(serverNow - static_cast<int64_t>(time(nullptr))) : 0;
}

// Lesson, rights and configuration ---------------------------------------------------------

int CVentrelInfoEducation::OnReadVentrelInfoFromWeb() {
    // Existing seats are emptied and used again on a repeated read. They are created only when
    // there are none yet.
    if (!m_seats.empty())
        UnbindAllSeats();
    else
        CreateVentrelSeats();
    Json::Value reply;
    const std::string q =
        LessonInfoQuery(m_szWebApiPath, IsOnDemandMode(), m_unCoursesId, m_unLessonId, GetLoginUserUid());
    // A failed transfer and a reply that carries an error end the same way, before any lesson
    // field is changed. By then the seats have already been unbound or created.
    if (!ReadWebJson(q, reply) || GetReplyError(reply) != 0) {
        std::string text = "从Web服务器读取课程信息失败。";
        if (!m_pszWebErrInfo.empty()) text += "\n" + HtmlEscape(m_pszWebErrInfo);
        ShowMsgBox(text, "Web访问失败@10", 0x40000);
        KRLOG("OnReadVentrelInfoFromWeb", 6, "OnReadVentrelInfoFromWeb failed\n");
        return 0;
    }
    m_unLessonId = JsonToUInt(JsonMember(reply, "id"));
    m_unCoursesId = JsonToUInt(JsonMember(reply, "coursesId"));
    m_unTeacherId = JsonToUInt(JsonMember(reply, "tid"));
    // Needs the teacher id read just above. Only a live lesson whose teacher id equals the login
    // id gives the teacher role; in on-demand mode even that user is a student.
    SetLoginUserType(IsOnDemandMode() || GetLoginUserUid() != m_unTeacherId ? MEMBER_KIND_STUDENT
                                                                             : MEMBER_KIND_TEACHER);
    if (m_unLessonId != m_unRoomId) SetRoomId(m_unLessonId);
    ApplyLessonTimes(reply);
    m_pszTitle = JsonText(JsonMember(reply, "title"));
    m_nCp = JsonToInt(JsonMember(reply, "cp"));
    // The lesson's own cp value is the fallback for the course type. It is replaced by tp when the
    // reply holds a courses object.
    m_nCourseType = m_nCp;
    const Json::Value& courses = JsonMember(reply, "courses");
    if (courses.isObject()) {
        m_nCourseType = JsonToInt(JsonMember(courses, "tp"));
        m_pszCourseName = JsonText(JsonMember(courses, "name"));
        m_pszOrgName = JsonText(JsonMember(courses, "orgName"));
        m_unOrgId = JsonToUInt(JsonMember(courses, "orgId"));
    }
    const Json::Value& teacher = JsonMember(reply, "teacher");
    // Checked after the title and course name are stored, because the message quotes both. Without
    // a teacher object nobody is bound to a seat.
    if (!teacher.isObject()) {
        const std::string text = "糟糕！课程《" + HtmlEscape(m_pszCourseName) + "》的《" + HtmlEscape(m_pszTitle) +
                                 "》课时，还没有指定授课老师，这节课暂时听不了。";
        ShowMsgBox(text, "课时没有授课老师", 0x40000);
        return 0;
    }
    // The teacher is bound first, and this result alone decides the return value. The logged-in
    // user is bound after that only if the ids differ, so a teacher in their own lesson is not
    // bound twice.
    const bool result = ReadVentrelMembersAndBind(teacher, true);
    if (JsonToUInt(JsonMember(teacher, "id")) != JsonToUInt(JsonMember(m_jsonLoginInfo, "id")))
        ReadVentrelMembersAndBind(m_jsonLoginInfo, false);
    return result ? 1 : 0;
}

// Returns 1 when the lesson has ended and the reply holds no path string, and 0 in every other
// case. A failed read also gives 0, so the caller can't tell it from a negative answer. On success
// m_byLessonState takes the state from this reply.
int CVentrelInfoEducation::IsExistEduFile(uint32_t lid) {
    Json::Value reply;
    const std::string q = EduPathQuery(m_szWebApiPath, lid);
    if (!ReadWebJson(q, reply) || GetReplyError(reply) != 0) {
        KRLOG("OnReadVentrelInfoFromWeb", 6, "IsExistEduFile failed \n   从Web服务器读取课程信息失败。\n");
        return 0;
    }
    m_byLessonState = static_cast<uint8_t>(JsonToUInt(JsonMember(reply, "state")));
    return m_byLessonState == LESSON_STATE_ENDED && !JsonMember(reply, "path").isString() ? 1 : 0;
}

// Returns the server's updateRecc value, or -1 when the request was not sent or failed. Only a
// teacher may change the state, and asking for the state already held sends nothing.
int CVentrelInfoEducation::UpdateLessonStateToWeb(uint8_t state) {
    if (!m_pHttpJsonReader || GetLoginUserType() != MEMBER_KIND_TEACHER || state == m_byLessonState) {
        KRLOG("UpdateLessonStateToWeb", 0,
              "Not execute, m_pHttpJsonReader = %p, GetLoginUserType() = %d, m_byLessonState = %d, byNewStatus = %d\n",
              static_cast<void*>(m_pHttpJsonReader), GetLoginUserType(), m_byLessonState, state);
        return -1;
    }
    auto r = NewRequest(LessonStateQuery(m_szWebApiPath, state, m_unLessonId, GetLoginUserUid(), m_unCoursesId,
                                         GetLoginUserPsw().c_str()),
                        47);
    RunWebRequest(r.get());
    if (!CheckWebAccessResultAndDisplayError(r.get(), "更新课时状态")) return -1;
    const int result = JsonToInt(JsonMember(r->jsonValue, "updateRecc"));
    const Json::Value& rec = JsonMember(r->jsonValue, "rec");
    // The local state follows the record sent back by the server, not the requested value. Without
    // a rec object m_byLessonState stays as it was and the main window gets no message.
    if (rec.isObject()) {
        ApplyLessonTimes(rec);
        PostMainWndMessage(WM_LESSON_INFO_CHANGED, 0, 0);
    }
    return result;
}

// Runs the request at once and returns 1 only after the whole configuration has been replaced. On
// failure the previous addresses and server set stay in use.
int CVentrelInfoEducation::ReadVentrelServerInfoFromWeb() {
    if (!m_pHttpJsonReader) return 0;
    auto r = NewRequest(ServerConfigQuery(m_szWebApiPath, m_unCoursesId, GetLoginUserType() == MEMBER_KIND_TEACHER),
                        44);
    r->byFlags |= JRP_SHOW_ERROR;
    RunWebRequest(r.get());
    if (!CheckWebAccessResultAndDisplayError(r.get(), "读取服务器配置")) return 0;
    const Json::Value& v = r->jsonValue;
    // Cleared first, so that an address from an earlier configuration can't survive a reply that
    // lacks one. The second address is appended after a comma: "a" and "b" become "a,b".
    m_pstrDomainServerIP.clear();
    if (JsonMember(v, "domainSeverIP").isString())
        m_pstrDomainServerIP = JsonText(JsonMember(v, "domainSeverIP"));
    const std::string second = JsonText(JsonMember(v, "domainSeverIP2"));
    if (!second.empty()) m_pstrDomainServerIP += "," + second;
    m_pszOfficeCacheIp = JsonText(JsonMember(v, "officeCacheIPs"));
    KRLOG("ReadVentrelServerInfoFromWeb", 0, "m_pszOfficeCacheIp:%s\n",
          JsonMember(v, "officeCacheIPs").isString() ? m_pszOfficeCacheIp.c_str() : "NULL");
    m_unDomainId = JsonToUInt(JsonMember(v, "id"));
    KRLOG("ReadVentrelServerInfoFromWeb", 0, "m_unDomainId = %d, m_pstrDomainServerIP = %s\n",
          static_cast<int>(m_unDomainId), m_pstrDomainServerIP.c_str());
    // The row number is the index into the server array, so the rows must keep the order of the
    // FTP_SERVER_ constants used below. The columns are address, user, password, path and limit,
    // and the loop reads them by position.
    static const char* const keys[4][5] = {
        {"ftpIP", "ftpUser", "ftpPsw", "ftpPath", "ftpLimit"},
        {"videoFtpIP", "videoFtpUser", "videoFtpPsw", "videoFtpPath", "videoLimit"},
        {"shareFtpIP", "shareFtpUser", "shareFtpPsw", "shareFtpPath", "shareLimit"},
        {"imageFtpIP", "imageFtpUser", "imageFtpPsw", "imageFtpPath", "imageLimit"},
    };
    // The new set is filled completely before it is put into m_pFtpServerInfo, so the member never
    // points to a half-filled set.
    auto servers = std::make_shared<std::array<FtpServerInfo, 4>>();
    for (size_t i = 0; i < 4; ++i) {
        FtpServerInfo& s = (*servers)[i];
        s.pszIp = JsonText(JsonMember(v, keys[i][0]));
        s.pszUser = JsonText(JsonMember(v, keys[i][1]));
        s.pszPassword = JsonText(JsonMember(v, keys[i][2]));
        s.pszPath = StripTrailingSlash(JsonText(JsonMember(v, keys[i][3])));
        // The limit is taken only from a string value. With a missing or other kind of value, the
        // field keeps the default of FtpServerInfo.
        if (JsonMember(v, keys[i][4]).isString()) s.nLimit = JsonToUInt(JsonMember(v, keys[i][4]));
    }
    (*servers)[FTP_SERVER_VIDEO].pszIp2 = JsonText(JsonMember(v, "videoFtpIP2"));
    (*servers)[FTP_SERVER_IMAGE].pszHttpUrl = StripTrailingSlash(JsonText(JsonMember(v, "imageHttpUrl")));
    // Upload items hold plain pointers to a server entry, see LessonVideoUploadStart. The old set
    // is therefore moved to the retired list instead of being released, or a waiting item would
    // point to freed memory.
    if (m_pFtpServerInfo) m_retiredFtpServerInfo.push_back(std::move(m_pFtpServerInfo));
    m_pFtpServerInfo = std::move(servers);
    // Records which organisation was current when this configuration was read.
    m_unConfigOrgId = m_unOrgId;
    return 1;
}

// Hands the server's popedom value back unchanged. -1 also stands for a missing reader or a failed
// request.
int CVentrelInfoEducation::CheckPopedom() {
    if (!m_pHttpJsonReader) return -1;
    auto r = NewRequest(PopedomQuery(m_szWebApiPath, m_unCoursesId, m_unLessonId, GetLoginUserUid()), 37);
    RunWebRequest(r.get());
    if (!CheckWebAccessResultAndDisplayError(r.get(), "检测课时权限")) return -1;
    return JsonToInt(JsonMember(r->jsonValue, "popedom"));
}

// Asks whether the user may play the recording of a lesson and stores its data in m_VodLessonInfo.
// Returns 1 only for a positive popedom; a refusal shows a message, a failed request gives 0.
int CVentrelInfoEducation::CheckLessonVideoPopedom(uint32_t lid) {
    if (!m_pHttpJsonReader) return 0;
    auto r = NewRequest(LessonVideoPopedomQuery(m_szWebApiPath, lid, GetLoginUserUid()), 39);
    RunWebRequest(r.get());
    if (!CheckWebAccessResultAndDisplayError(r.get(), "检测点播录像权限")) return 0;
    const Json::Value& v = r->jsonValue;
    // These fields are filled before the right is judged, so they hold the data of the lesson
    // asked for even when the method returns 0.
    m_VodLessonInfo.unLessonId = JsonToUInt(JsonMember(v, "lId"));
    m_VodLessonInfo.pszPath = JsonText(JsonMember(v, "path"));
    m_VodLessonInfo.pszTitle = JsonText(JsonMember(v, "title"));
    const std::string t = JsonText(JsonMember(v, "time"));
    // Without a time text the earlier nSeconds value stays.
    if (!t.empty()) m_VodLessonInfo.nSeconds = ParseDurationText(t.c_str());
    const int popedom = JsonToInt(JsonMember(v, "popedom"));
    if (popedom < 1)
        ShowMsgBox("您没有该视频的点播权限。\n请购买该课程(或课时)后再播放。", "没有权限@10", 0);
    return popedom > 0 ? 1 : 0;
}

// Works like CheckLessonVideoPopedom but stores nothing. A popedom of 1 allows playing, 0 asks the
// user to buy the course, and -1 reports that the play limit is exceeded.
int CVentrelInfoEducation::CheckVideoPopedom(uint32_t cid, uint32_t lid, uint32_t vKey) {
    if (!m_pHttpJsonReader) return 0;
    auto r = NewRequest(VideoPopedomQuery(m_szWebApiPath, vKey, cid, lid, GetLoginUserUid()), 38);
    RunWebRequest(r.get());
    if (!CheckWebAccessResultAndDisplayError(r.get(), "检测录像权限")) return 0;
    const int popedom = JsonToInt(JsonMember(r->jsonValue, "popedom"));
    if (popedom < 1)
        ShowMsgBox(std::string("您没有该文件的播放权限。\n") +
                       (popedom < 0 ? "播放次数超过限制。" : "请购买该课程(或课时)后再播放。"),
                   "没有权限@10", 0);
    return popedom > 0 ? 1 : 0;
}

// Returns the number of entries in the reply, or -1 on failure. An empty array is a valid answer
// and gives 0.
int CVentrelInfoEducation::ReadMusicListFromWeb() {
    if (!m_pHttpJsonReader) {
        KRLOG("ReadMusicListFromWeb", 6, "m_pHttpJsonReader == NULL\n");
        return -1;
    }
    Json::Value reply;
    if (!ReadWebJson(SoundQuery(m_szWebApiPath), reply)) {
        KRLOG("ReadMusicListFromWeb", 6, "ReadJson return false\n");
        return -1;
    }
    // An error reply would be an object, so anything but an array is reported as an incompatible
    // interface before the loop runs.
    if (!reply.isArray()) {
        ShowMsgBox("从web服务器读取音效列表失败，可能是接口不兼容。", "读取音效列表失败@10", 0x40000);
        return -1;
    }
    for (const Json::Value& e : reply) {
        auto item = std::make_shared<CRoomResItem>();
        const std::string name = JsonText(JsonMember(e, "name"));
        const std::string file = JsonText(JsonMember(e, "filename"));
        item->Init(JsonToInt(JsonMember(e, "id")), 0, 1, name.c_str(), file.c_str(),
                   JsonToUInt(JsonMember(e, "uploadTime")), 0);
        item->count = static_cast<uint16_t>(JsonToUInt(JsonMember(e, "length")));
        // The list and the download queue share the same item through the shared pointer.
        m_vecSoundItems.push_back(item);
        AddDownloadMediaFileItem(item, false);
    }
    return static_cast<int>(reply.size());
}

// Returns nullptr for a missing reader, a failed read or a reply with an error. Callers must test
// the pointer before use.
CRoomMember* CVentrelInfoEducation::ReadUserInfoFromWeb(uint32_t uid) {
    if (!m_pHttpJsonReader) return nullptr;
    Json::Value reply;
    if (!ReadWebJson(UserInfoQuery(m_szWebApiPath, uid), reply)) return nullptr;
    if (GetReplyError(reply) != 0) return nullptr;
    return MakeMemberFromUserJson(reply);
}

// Queued actions ------------------------------------------------------------------------------

void CVentrelInfoEducation::UpdateStudentList(int code) {
    if (!m_pHttpJsonReader || !m_pGuestLoginInfo) return;
    // Code 4 is reserved for the teacher; for others the call ends without a message.
    if (code == 4 && GetLoginUserType() != MEMBER_KIND_TEACHER) return;
    const std::string q =
        StudentListQuery(m_szWebApiPath, code, m_unLessonId, IsOnDemandMode(), GetLoginUserUid(),
                         m_pGuestLoginInfo->pszNickName.c_str(), m_pGuestLoginInfo->byLevel, GetLoginUserPsw().c_str());
    if (q.empty()) return;
    auto r = NewRequest(q, 32);
    // Must come after NewRequest, which applies the standard settings. Without JRP_PARSE_JSON,
    // PostReplyWithCode passes on the raw body instead of writing parsed JSON again.
    r->byFlags = 0;
    // The code travels with the request. When the reply arrives, OnWebAccessResult forwards it
    // only for codes 1 and 2.
    r->dwExtra = static_cast<uintptr_t>(code);
    AddWebAccessItem(std::move(r));
}

// Queues the add (act 1) or the delete (act 3) of a shared document; other acts are ignored. The
// room is told in case 31 of OnWebAccessResult, after the server has accepted the change.
void CVentrelInfoEducation::ShareDocToWeb(const ShareDocItem& item) {
    if (!m_pGuestLoginInfo || !m_pHttpJsonReader) return;
    std::string q;
    if (item.byAct == 1)
        q = ShareDocAddQuery(m_szWebApiPath, GetLoginUserUid(), m_unCoursesId, item.nFileSize,
                             ShareDocFileName(item.strLocalPath).c_str(), item.strUrl.c_str());
    else if (item.byAct == 3)
        q = ShareDocDelQuery(m_szWebApiPath, item.unId, m_unCoursesId, GetLoginUserPsw().c_str());
    else
        return;
    auto r = NewRequest(q, 31);
    // The act and the whole id each in a field of their own.
    r->dwExtra = item.byAct;
    r->dwSpare1 = item.unId;
    AddWebAccessItem(std::move(r));
}

// Announces a lesson recording to the web server and prepares its FTP upload. The upload does not
// start here: the item waits inside the request until case 33 of OnWebAccessResult sees a good
// reply. True therefore means only that the request was queued.
bool CVentrelInfoEducation::LessonVideoUploadStart(uint32_t id, uint32_t key, uint32_t size, int seconds,
                                                   const std::string& localPath) {
    if (!m_pHttpJsonReader || GetLoginUserType() != MEMBER_KIND_TEACHER) return false;
    auto r = NewRequest(VupStartQuery(m_szWebApiPath, id, GetLoginUserUid(), m_unCoursesId,
                                      GetLoginUserPsw().c_str(), key, size, seconds),
                        33);
    auto* item = new FtpItem;
    // May be null when no configuration has been read. The remote path is then built on an empty
    // base, and case 33 drops the item instead of uploading it.
    const FtpServerInfo* server = GetFtpServerInfo(FTP_SERVER_VIDEO);
    item->server = server;
    item->localPath = localPath;
    item->remotePath = VideoRemotePath(server ? server->pszPath : std::string(),
                                       VideoRemoteName(GetLoginUserUid(), localPath));
    item->hWnd = g_hMsgWnd.load();
    item->message = WM_FTP_PROGRESS;
    item->key = static_cast<int32_t>(id);
    item->fileSize = size;
    item->kind = FtpItem::KIND_UPLOAD;
    item->mediaKind = 1;
    item->flags = FtpItem::FLAG_REPORT | 0x08;
    item->progress = 0;
    // From here the item is owned only through this integer. Case 33 must turn it back into a
    // smart pointer exactly once; code that discards such a request without that step would leak
    // the item.
    r->dwExtra = reinterpret_cast<uintptr_t>(item);
    AddWebAccessItem(std::move(r));
    return true;
}

// Reports a finished upload. True means that the request was queued; case 34 shows any error, or
// posts the reply to the main window with code 3.
bool CVentrelInfoEducation::LessonVideoUploadEnd(uint32_t id, const char* path) {
    if (!m_pHttpJsonReader || GetLoginUserType() != MEMBER_KIND_TEACHER) return false;
    AddWebAccessItem(NewRequest(
        VupEndQuery(m_szWebApiPath, id, GetLoginUserUid(), m_unCoursesId, GetLoginUserPsw().c_str(), path), 34));
    return true;
}

// Forwards a successful reply to the main window as text; a failed one is dropped here. The code
// tells the window which kind of reply it gets.
void CVentrelInfoEducation::PostReplyWithCode(JsonReaderParam* r, WPARAM code) {
    if (!(r->byFlags & JRP_SUCCEEDED)) return;
    std::string text;
    if (r->byFlags & JRP_PARSE_JSON) {
        // Works on a copy, because the error member is taken out and the request's own value
        // should stay whole.
        Json::Value v = r->jsonValue;
        if (v.isObject()) v.removeMember("error");
        text = Plain(v);
    } else {
        text = r->pszRawBody;
    }
    // Replies are UTF-8 inside the program already.
    char* heap = krgui::NewHeapText(text.c_str());
    // A successful post hands the heap text over together with the function that frees it. If
    // posting fails, it still belongs to this method and is freed here.
    if (!PostMainWndMessage(WM_UPDATE_MEDIA_RECORD, code, reinterpret_cast<LPARAM>(heap), krgui::FreeHeapText))
        krgui::FreeHeapText(reinterpret_cast<LPARAM>(heap));
    // Student list replies use code 9. The teacher's program also sends them to the room,
    // converted to GBK. The std::string is still valid here because the window got its own copy.
    if (code == 9 && GetLoginUserType() == MEMBER_KIND_TEACHER)
        ServerSendCustomMessage(kCustomMsgStudentList, GetLoginUserUid(), krplat::Utf8ToGbk(text));
}

void CVentrelInfoEducation::OnWebAccessResult(JsonReaderParam* request) {
    if (!request) return;
    // Takes ownership of the request, so every way out of the switch frees it. The caller must not
    // use the pointer afterwards.
    std::unique_ptr<JsonReaderParam> r(request);
    switch (r->byFuncNum) {
        case 31: {
            const uint8_t act = static_cast<uint8_t>(r->dwExtra);
            // Both values were stored by ShareDocToWeb: the act in dwExtra and the document id in
            // dwSpare1.
            const uint32_t id = r->dwSpare1;
            r->dwExtra = 0;
            if (!CheckWebAccessResultAndDisplayError(r.get(), act == 1 ? "写入共享资料信息" : "删除共享资料信息"))
                break;
            Json::Value v = r->jsonValue;
            if (act == 1 && v.isObject()) {
                // Written back as plain texts of the program.
                if (JsonMember(v, "fileName").isString()) v["fileName"] = JsonText(JsonMember(v, "fileName"));
                if (JsonMember(v, "userName").isString()) v["userName"] = JsonText(JsonMember(v, "userName"));
                // Added only for a new document, so the message to the room carries the id of the
                // uploaded file beside the server's data.
                v["uploadFid"] = id;
            }
            ServerSendCustomMessage(kCustomMsgShareDocChanged, 0, krplat::Utf8ToGbk(Plain(v)));
            break;
        }
        case 32:
            if (r->dwExtra == 1 || r->dwExtra == 2) PostReplyWithCode(r.get(), 9);
            break;
        case 33: {
            // Takes the item back from LessonVideoUploadStart before the result is checked, so a
            // refused upload frees it too. Clearing dwExtra leaves the shared pointer as its only
            // holder.
            std::shared_ptr<FtpItem> item(reinterpret_cast<FtpItem*>(r->dwExtra));
            r->dwExtra = 0;
            if (CheckWebAccessResultAndDisplayError(r.get(), "准备上传课时录像") && item && item->server)
                AddFtpItem(std::move(item), false);
            break;
        }
        case 34:
            if (CheckWebAccessResultAndDisplayError(r.get(), "录像上传完成")) PostReplyWithCode(r.get(), 3);
            break;
        case kWebFuncCoursesFile:
            if (CheckWebAccessResultAndDisplayError(r.get(), "保存多媒体文件信息"))
                PostReplyWithCode(r.get(), r->dwExtra == 4 ? 2 : 1);
            break;
        case 43:
            OnAllowAskResult(r.get());
            break;
        default:
            break;
    }
}

// Log-in -----------------------------------------------------------------------------------------

bool CVentrelInfoEducation::DoLogin(const Json::Value& reply, bool convert, LocalUserRecord* user,
                                    WebLoginResult* result, std::string* errorText) {
    if (!reply.isObject()) {
        // Not a reply of the log-in: it failed.
        result->nError = 99;
        return false;
    }
    const Json::Value& err = JsonMember(reply, "error");
    // A reply without an error member counts as a success.
    result->nError = err.isNull() ? 0 : JsonToInt(err);
    if (result->nError != 0) {
        if (errorText) JsonGetString(JsonMember(reply, "errInfo"), *errorText, convert);
        return false;
    }
    // Kept whole, because OnReadVentrelInfoFromWeb binds the user to a seat from it. A refused
    // log-in returns earlier and leaves the previous value.
    m_jsonLoginInfo = reply;
    MemberRecord* rec = m_pGuestLoginInfo;
    if (!rec) return true;
    rec->dwLoginTime = static_cast<uint32_t>(time(nullptr));
    rec->dwLastLoginTime = JsonToUInt(JsonMember(reply, "lastLoginTime"));
    rec->sceneGuest.unUid = JsonToUInt(JsonMember(reply, "id"));
    // Only a starting value: OnReadVentrelInfoFromWeb sets the real role once it knows the
    // lesson's teacher.
    SetLoginUserType(0);
    rec->sceneGuest.bySeatGuestPosi = 255;
    rec->sceneGuest.byPosiType = 0;
    rec->sceneGuest.bLogined = 1;
    KRLOG("DoLogin", 0,
          "m_pGuestLoginInfo->sceneGuest.unUid = %d \t\t\tm_pGuestLoginInfo->sceneGuest.byType = %d \n",
          static_cast<int>(rec->sceneGuest.unUid), rec->sceneGuest.byType);
    std::string text;
    if (JsonGetString(JsonMember(reply, "nickname"), text, convert)) rec->SetNickName(text.c_str());
    if (JsonGetString(JsonMember(reply, "image"), text, convert)) {
        rec->SetImage(text.c_str());
        auto item = std::make_shared<CRoomResItem>();
        const int32_t uid = static_cast<int32_t>(rec->sceneGuest.unUid);
        // Id 0: the copy is "member/<uid>/0_<name>", where the login dialog
        // looks for the portrait by its name.
        item->Init(0, 0, 3, nullptr, text.c_str(), 0, uid);
        item->SetUrl(text.c_str());
        std::string local;
        // The portrait name goes into the local user record only if there is one and a local path
        // can be formed. The download is queued either way.
        if (user && item->GetLocalPath(&local))
            CopyStringEllipsis(user->szPortrait, item->GetFileName().c_str(), sizeof user->szPortrait);
        item->flags |= CRoomResItem::FLAG_QUEUE_OWNED;
        AddDownloadMediaFileItem(item, true);
    }
    if (JsonMember(reply, "sex").isString()) {
        const std::string sex = JsonMember(reply, "sex").asString();
        // Only a text starting with "1" sets bit 2; any other text clears it. Flags 5 become 7 for
        // "1" and stay 5 for "0". A reply without a sex string leaves the flags alone.
        rec->byUserFlags = static_cast<uint8_t>(!sex.empty() && sex[0] == '1' ? rec->byUserFlags | 2
                                                                              : rec->byUserFlags & ~2);
    }
    rec->byLevel = static_cast<uint8_t>(JsonToUInt(JsonMember(reply, "level")));
    // Name and value are useful only as a pair, so a reply with just one of them leaves the cookie
    // untouched.
    if (JsonMember(reply, "cookieName").isString() && JsonMember(reply, "cookie").isString())
        rec->SetCookie(JsonMember(reply, "cookieName").asCString(), JsonMember(reply, "cookie").asCString());
    return true;
}

// Logs in from a ready JSON text if result holds one, otherwise by name and password over the web.
// Both ways end in DoLogin and the shared failure handling below. Returns false for a null result.
bool CVentrelInfoEducation::LoginToWeb(LocalUserRecord* user, WebLoginResult* result) {
    if (!result) return false;
    // Starts as a failure with code 99, so a text that doesn't parse, or missing data for a
    // request, needs no handling of its own.
    result->bSucceeded = 0;
    result->nError = 99;
    std::string errorText;
    if (result->pszLoginJson && *result->pszLoginJson) {
        Json::Value v;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> parser(builder.newCharReader());
        const char* text = result->pszLoginJson;
        if (parser->parse(text, text + strlen(text), &v, nullptr) && v.isObject()) {
            DoLogin(v, false, user, result, &errorText);
            // Says only that the text could be read. If DoLogin found an error, nError is not 0
            // and the check at the end resets this flag.
            result->bSucceeded = 1;
        }
    } else if (m_pHttpJsonReader && m_pGuestLoginInfo && user) {
        // Room for the 32 hex digits of an MD5 value and the closing zero.
        char digest[33] = {};
        GetMd5String(user->szPassword, digest);
        m_pGuestLoginInfo->SetPswDigest(digest);
        m_pGuestLoginInfo->SetPassword(user->szPassword);
        m_pGuestLoginInfo->SetEmail(user->szName);
        // Both stay null unless the program was started with a valid launch parameter that holds
        // an extra code. The pointers refer to the application's own buffers and are used at once.
        const char* ec = nullptr;
        const char* nick = nullptr;
        if (g_pKrApp) {
            const WebLaunchParam& p = g_pKrApp->GetWebLaunchParam();
            if (p.bValid && p.szExtraCode[0]) {
                ec = p.szExtraCode;
                nick = p.szNickName;
            }
        }
        auto r = NewRequest(CheckLoginQuery(m_szWebApiPath, user->szName, digest, kAppCode, ec, nick), 1);
        r->byFlags = JRP_LOG_ALWAYS | JRP_PARSE_JSON;
        // On the GUI thread the dialog keeps running while the request waits.
        const bool ok = RunJsonReaderThread(r.get());
        // ok tells that the request went through, not that the log-in was accepted. A reply with
        // error 5 gives bSucceeded 1 and nError 5 here, and the block below turns that into a
        // failure.
        result->bSucceeded = ok ? 1 : 0;
        if (ok) DoLogin(r->jsonValue, true, user, result, &errorText);
    }
    if (!result->bSucceeded || result->nError != 0) {
        if (!result->bSucceeded) result->nError = 99;
        result->unMessageId = LoginMessageId(result->nError);
        // The server's own text is shown only for message 905. It is escaped for the message box,
        // while strErrorText receives it unescaped.
        if (result->unMessageId == 905 && !errorText.empty())
            ShowMsgBox(HtmlEscape(errorText), "登录失败@20", 0);
        result->strErrorText = errorText;
        result->unCaptionId = 901;
        // Clears the log-in time, so one from an earlier successful log-in doesn't remain after a
        // failure.
        if (m_pGuestLoginInfo) m_pGuestLoginInfo->dwLoginTime = 0;
        result->bSucceeded = 0;
    }
    return result->bSucceeded != 0;
}
