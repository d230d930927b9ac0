// The lesson object's quiz, questions and asks, and the remote-control
// status the web service keeps for both sides. Texts are UTF-8 here and GBK
// in the custom messages; their lengths and terminators count GBK bytes.
#include <algorithm>

#include "KRByteOrder.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "LessonRoomServer.h"
#include "LessonWebText.h"
#include "VentrelInfoEducation.h"
#include "WinUtility.h"

using lessonweb::Format;

namespace {

// A text as it travels: GBK with its terminator.
std::string WireText(const std::string& utf8) {
    std::string out = krplat::Utf8ToGbk(utf8);
    // The added 0 byte makes size() cover the terminator, so it travels with the text: "ab" gives
    // 3 bytes, and an empty text gives one 0 byte instead of an empty payload.
    out.push_back('\0');
    return out;
}

constexpr uint8_t kToUser = 1;
constexpr uint8_t kToRoom = 2;
// The starting value of m_unAskUid. It differs from 0, which is a known value and does not by
// itself make GetStudentUidInAsking ask the web service again.
constexpr uint32_t kAskUnknown = 0xFFFFFFFFu;

}  // namespace

// The sender is filled in here, so callers name only the receiver. As the method is virtual, a
// test object can record the messages of the quiz, the asks and the bulletin at this one point.
void CVentrelInfoEducation::ServerSendPeerMessage(uint8_t kind, uint32_t dstId, uint16_t type, uint32_t param1,
                                                  uint32_t param2, const std::string& payload) {
    lessonroom::SendPeerMessage(GetLoginUserUid(), kind, dstId, type, param1, param2, payload);
}

// The low 16 bits of param1 tell the exam messages apart: 1 questions, 2 start, 5 result, 6
// command, 7 end. Numbers 3 and 4 are the students' reply and answer sheet, which go to the
// teacher alone. In 4 and 5 the high 16 bits carry a number of their own.
void CVentrelInfoEducation::SendExamToRoom(uint32_t param1, uint32_t param2, const std::string& payload) {
    ServerSendPeerMessage(kToRoom, m_unRoomId, kCustomMsgExam, param1, param2, payload);
}

// Web actions of the quiz ------------------------------------------------------------------

int CVentrelInfoEducation::SetExamStatus(uint32_t status) {
    // Returns 0 without a request for anyone but the teacher, so StartExam and EndExam cannot tell
    // this from a refusal by the web service.
    if (!m_pHttpJsonReader || GetLoginUserType() != MEMBER_KIND_TEACHER) return 0;
    auto r = NewRequest(Format("%s?a=setExamStatus&cid=%u&tid=%u&psw=%s&status=%u", m_szWebApiPath, m_unCoursesId,
                               GetLoginUserUid(), GetLoginUserPsw().c_str(), status),
                        45);
    RunWebRequest(r.get());
    return CheckWebAccessResultAndDisplayError(r.get(), "设置测验状态") ? 1 : 0;
}

int CVentrelInfoEducation::ReadCurrentExamFromWeb(std::string* jsonQ, std::string* jsonA, int* seconds) {
    if (!m_pHttpJsonReader || !jsonQ || !jsonA || !seconds) return 0;
    auto r = NewRequest(Format("%s?a=getCurrentExam&cid=%u", m_szWebApiPath, m_unCoursesId), 46);
    RunWebRequest(r.get());
    if (!CheckWebAccessResultAndDisplayError(r.get(), "读取测验信息")) return 0;
    const Json::Value& v = r->jsonValue;
    // A reply about another course is not ours.
    if (JsonToUInt(JsonMember(v, "cid")) != m_unCoursesId) return 0;
    *seconds = 0;
    // The outputs are reset only once the reply is known to be about this course. The earlier
    // returns leave the caller's values as they were.
    jsonQ->clear();
    jsonA->clear();
    JsonCopyString(JsonMember(v, "jsonQ"), *jsonQ);
    const int status = JsonToInt(JsonMember(v, "status"));
    // While the status is 1, `seconds` is the time since the start. Both times come from the
    // reply, so the local clock plays no part: 1060 and 1000 give 60. The subtraction is signed
    // and 64 bits wide because an unsigned one would wrap when the start lies after the current
    // time. Status 2 brings the answers instead and leaves `seconds` at 0.
    if (status == 1)
        *seconds = static_cast<int>(static_cast<int64_t>(JsonToUInt(JsonMember(v, "currentTime"))) -
                                    static_cast<int64_t>(JsonToUInt(JsonMember(v, "startTime"))));
    else if (status == 2)
        JsonCopyString(JsonMember(v, "jsonA"), *jsonA);
    return status;
}

// The quiz ---------------------------------------------------------------------------------------

void CVentrelInfoEducation::SendExamQuestions(const std::string& text) {
    if (GetLoginUserType() != MEMBER_KIND_TEACHER || text.empty()) return;
    std::string json, display;
    if (!lessonexam::SplitExamQuestionsText(text, &json, &display)) {
        KRLOG("SendExamQuestions", 6, "the exam text has no valid length\n");
        return;
    }
    std::vector<ExamQuestion> questions;
    if (lessonexam::ParseExamQuestions(json, &questions)) {
        // Kept because StartExam refuses to run without this text and sends it to the room. The
        // parsed questions are what AddExamAnswer grades against.
        m_pszExamText = std::make_unique<std::string>(json);
        m_pExamQuestions = std::move(questions);
        // Counted from the member, since `questions` has been moved from by now.
        m_nExamQuestionCount = static_cast<int32_t>(m_pExamQuestions.size());
    }
    // Only the display part: the answers stay with the teacher.
    if (m_nExamQuestionCount > 0)
        SendExamToRoom(1, static_cast<uint32_t>(m_nExamQuestionCount), WireText(display));
    m_bExamResultBuilt = 0;
}

bool CVentrelInfoEducation::StartExam() {
    if (GetLoginUserType() != MEMBER_KIND_TEACHER || !m_pszExamText) return false;
    // The web service comes first: when it refuses, nothing is sent to the room and the sheets of
    // an earlier run stay untouched.
    if (!SetExamStatus(2)) return false;
    SendExamToRoom(2, static_cast<uint32_t>(m_nExamQuestionCount), WireText(*m_pszExamText));
    // Clears the sheets, the names and the answers held in the questions, so that a second run of
    // the same quiz does not add to the first.
    FreeExamAnswers();
    // An empty list means "started, no sheet yet" and null means "not started". BuildExamResult
    // shows its message box only for the empty list, and AddExamAnswer drops sheets while the list
    // or the name map is null.
    m_pExamAnswers = std::make_unique<std::vector<std::unique_ptr<ExamAnswer>>>();
    m_mapExamNames = std::make_unique<std::map<uint32_t, std::string>>();
    m_bExamClosed = 0;
    return true;
}

void CVentrelInfoEducation::FreeExamAnswers() {
    m_nExamAnswerCount = 0;
    // A plain pointer into m_pExamAnswers, so it has to go whenever the list does.
    m_pExamAnswerThreshold = nullptr;
    m_pExamAnswers.reset();
    m_mapExamNames.reset();
    // The questions themselves stay, which lets the same quiz be started again; FreeExamState is
    // what removes them.
    for (ExamQuestion& q : m_pExamQuestions) q.ResetAnswers();
}

void CVentrelInfoEducation::FreeExamState() {
    FreeExamAnswers();
    m_pExamQuestions.clear();
    m_nExamQuestionCount = 0;
    m_pszExamText.reset();
    // Closed again, so sheets that arrive late are dropped by AddExamAnswer.
    m_bExamClosed = 1;
    m_bExamResultBuilt = 0;
}

void CVentrelInfoEducation::RankExamAnswers(size_t keep) {
    if (!m_pExamAnswers) return;
    auto& list = *m_pExamAnswers;
    // Stable, so sheets of equal rank keep the order in which they were handed in.
    std::stable_sort(list.begin(), list.end(), [](const std::unique_ptr<ExamAnswer>& a,
                                                  const std::unique_ptr<ExamAnswer>& b) {
        return lessonexam::RanksBefore(*a, *b);
    });
    // Shrinking the list destroys the sheets beyond `keep`, perhaps the one the old threshold
    // points at. The threshold must not be read until it has been set anew below.
    if (list.size() > keep) list.resize(keep);
    // The threshold always names a sheet that is still kept.
    m_pExamAnswerThreshold = list.empty() ? nullptr : list.back().get();
}

void CVentrelInfoEducation::SendExamReply(uint32_t value) {
    CRoomMember* teacher = GetTeacherMember();
    // GetTeacherMember takes the front of the member list, so this relies on the teacher's place
    // being first. With an empty list the reply is dropped silently.
    if (!teacher) return;
    ServerSendPeerMessage(kToUser, teacher->unUid, kCustomMsgExam, 3, value, WireText(GetLoginUserNickName()));
}

void CVentrelInfoEducation::SendExamAnswer(uint16_t value, uint16_t score, uint16_t total, const char* answers) {
    CRoomMember* teacher = GetTeacherMember();
    if (total == 0 || !answers || !teacher) return;
    const std::string name = WireText(GetLoginUserNickName());
    std::string payload(2, '\0');
    // The payload is the name's length as 16 bits little-endian, the name, then the answers. The
    // length counts the name's terminator: for "Li" and "AB" the bytes are 03 00, 'L' 'i' 00, 'A'
    // 'B' 00, eight in all.
    krbo::PutLe16(reinterpret_cast<uint8_t*>(payload.data()), static_cast<uint16_t>(name.size()));
    payload += name;
    payload += WireText(answers);
    // Each parameter packs two 16-bit numbers. A value of 2 gives param1 2 * 65536 + 4 = 131076; a
    // total of 100 with a score of 85 gives param2 6553685.
    ServerSendPeerMessage(kToUser, teacher->unUid, kCustomMsgExam, (static_cast<uint32_t>(value) << 16) + 4,
                          (static_cast<uint32_t>(total) << 16) | score, payload);
}

void CVentrelInfoEducation::AddExamAnswer(uint32_t uid, const std::string& name, uint16_t value, uint16_t score,
                                          uint16_t total, const std::string& answers) {
    // Sheets count only between StartExam and BuildExamResult; outside that time they are ignored.
    if (m_bExamClosed || !m_pExamAnswers || !m_mapExamNames) return;
    (*m_mapExamNames)[uid] = name;
    const int right = lessonexam::GradeExamAnswers(m_pExamQuestions, uid, answers);
    // Counts each accepted sheet, including those the threshold turns away below, so this number
    // can be larger than the size of m_pExamAnswers.
    ++m_nExamAnswerCount;
    auto sheet = std::make_unique<ExamAnswer>();
    sheet->unUid = uid;
    sheet->usValue = value;
    sheet->sRight = static_cast<int16_t>(right);
    sheet->usScore = score;
    sheet->sTotal = static_cast<int16_t>(total);
    sheet->pszName = name;
    // Until the first ranking there is no threshold and each sheet is kept. After it, a sheet must
    // rank before the last kept one; on a tie the earlier sheet wins, as in the stable sort.
    if (m_pExamAnswerThreshold && !lessonexam::RanksBefore(*sheet, *m_pExamAnswerThreshold)) return;
    m_pExamAnswers->push_back(std::move(sheet));
    // Ranking waits until the list has outgrown the limit five times, which saves a sort per
    // sheet. With a limit of 3, the 16th sheet triggers it and 10 remain. With a limit of 0 the
    // list is not cut until BuildExamResult. The test for a positive limit comes first because a
    // negative one would turn into a huge size_t.
    if (m_nExamKeepLimit > 0 && m_pExamAnswers->size() > static_cast<size_t>(m_nExamKeepLimit) * 5)
        RankExamAnswers(10);
}

int CVentrelInfoEducation::BuildExamResult() {
    if (GetLoginUserType() != MEMBER_KIND_TEACHER || m_pExamQuestions.empty() || !m_pExamAnswers)
        return m_nExamAnswerCount;
    // Closed before the message box below: the box is modal, and a sheet arriving while it is open
    // must not be added any more.
    m_bExamClosed = 1;
    if (m_pExamAnswers->empty()) {
        ShowMsgBox("没有收到学员的答卷。", "测验结果@10", 0x40000);
        return m_nExamAnswerCount;
    }
    // Needed for short lists too, because sheets are appended unsorted and the result lists them
    // in this order.
    RankExamAnswers(10);
    // Borrowed pointers, valid only as long as m_pExamAnswers is not changed.
    std::vector<const ExamAnswer*> listed;
    for (const auto& a : *m_pExamAnswers) listed.push_back(a.get());
    const std::string text = lessonexam::ExamResultText(m_pExamQuestions, listed, m_nExamKeepLimit);
    const uint32_t points = lessonexam::ExamTotalPoints(m_pExamQuestions);
    // 20 questions give param1 20 * 65536 + 5 = 1310725; 100 points with 10 listed sheets give
    // param2 6553610. The ranking above leaves at most 10 sheets, so their number cannot reach the
    // high half.
    SendExamToRoom((static_cast<uint32_t>(m_nExamQuestionCount) << 16) + 5,
                   (points << 16) | static_cast<uint32_t>(listed.size()), WireText(text));
    m_bExamResultBuilt = 1;
    return m_nExamAnswerCount;
}

// Appends to `text` without clearing it. False means a bad index or a question without answers,
// and `text` is then unchanged.
bool CVentrelInfoEducation::GetExamAnswersJson(int index, std::string* text) const {
    if (!text || index < 0 || static_cast<size_t>(index) >= m_pExamQuestions.size()) return false;
    const ExamQuestion& q = m_pExamQuestions[static_cast<size_t>(index)];
    if (q.pAnswers.empty()) return false;
    static const std::map<uint32_t, std::string> none;
    *text += lessonexam::ExamAnswersJson(q, m_mapExamNames ? *m_mapExamNames : none);
    return true;
}

void CVentrelInfoEducation::SendExamCommand(uint32_t value) {
    if (GetLoginUserType() != MEMBER_KIND_TEACHER) return;
    // The payload is truly empty, without the terminator that WireText would add.
    SendExamToRoom(6, value, std::string());
}

void CVentrelInfoEducation::EndExam() {
    if (GetLoginUserType() == MEMBER_KIND_TEACHER) {
        // When the web service refuses, the teacher's quiz state stays, so ending can be tried
        // again. Other users send nothing and only drop their own state.
        if (!SetExamStatus(3)) return;
        SendExamToRoom(7, 0, std::string());
    }
    FreeExamState();
}

// Questions ----------------------------------------------------------------------------------------

int CVentrelInfoEducation::SaveLessonQuestion(uint32_t uid, int flag, const char* text) {
    if (!m_pHttpJsonReader) return 0;
    auto r = NewRequest(Format("%s?a=lessonQuestion&lid=%u&uid=%u&flag=%d", m_szWebApiPath, m_unLessonId, uid, flag),
                        42);
    // The question travels encoded in the request body, so characters such as '&' in it cannot
    // split the field. A null text sends the flag alone.
    if (text) r->pszPostData = "question=" + UrlEncode(text);
    RunWebRequest(r.get());
    return CheckWebAccessResultAndDisplayError(r.get(), "保存提问") ? 1 : 0;
}

int CVentrelInfoEducation::SetLessonQuestionFlag() {
    if (!m_pHttpJsonReader || GetLoginUserType() != MEMBER_KIND_TEACHER) return 0;
    auto r = NewRequest(Format("%s?a=setLessonQuestionFlag&flag=3&lid=%u&tid=%u&psw=%s", m_szWebApiPath, m_unLessonId,
                               GetLoginUserUid(), GetLoginUserPsw().c_str()),
                        40);
    RunWebRequest(r.get());
    return CheckWebAccessResultAndDisplayError(r.get(), "设置提问的标志") ? 1 : 0;
}

void CVentrelInfoEducation::SendTextToTeacher(const std::string& text) {
    CRoomMember* teacher = GetTeacherMember();
    if (!teacher) return;
    ServerSendPeerMessage(kToUser, teacher->unUid, kCustomMsgStudentAsk, GetLoginUserUid(), 0, WireText(text));
}

void CVentrelInfoEducation::SendBulletinToRoom(const std::string& text) {
    if (GetLoginUserType() != MEMBER_KIND_TEACHER) return;
    ServerSendPeerMessage(kToRoom, m_unRoomId, kCustomMsgBulletinChanged, 0, 0, WireText(text));
}

// Asks -----------------------------------------------------------------------------------------------

uint32_t CVentrelInfoEducation::GetStudentUidInAsking(bool force) {
    // Answers from the cached id unless it is unknown or `force` is set. A failed read keeps the
    // last id; if that is still unknown, the next call asks again.
    if ((m_unAskUid == kAskUnknown || force) && m_pHttpJsonReader) {
        Json::Value v;
        if (ReadWebJson(Format("%s?a=getInAskUid&lid=%u", m_szWebApiPath, m_unLessonId), v) &&
            GetReplyError(v) == 0) {
            // The record id and the user id are taken from one reply, so they belong to the same
            // ask.
            m_unAskRecordId = JsonToUInt(JsonMember(v, "id"));
            m_unAskUid = JsonToUInt(JsonMember(v, "userId"));
        }
    }
    return m_unAskUid;
}

bool CVentrelInfoEducation::IsLoginUserInAsking() const {
    // 0 and the unknown mark are ruled out first, so that neither can match the log-in user's id.
    return m_unAskUid != 0 && m_unAskUid != kAskUnknown && m_unAskUid == GetLoginUserUid();
}

uint8_t CVentrelInfoEducation::GetAllowAsk(bool force) {
    // 255 marks the value as unknown. A failed read leaves it so, and the next call tries again.
    if ((m_byAllowAsk == 255 || force) && m_pHttpJsonReader) {
        Json::Value v;
        if (ReadWebJson(Format("%s?a=allowAsk&lid=%u", m_szWebApiPath, m_unLessonId), v) &&
            GetReplyError(v) == 0)
            m_byAllowAsk = static_cast<uint8_t>(JsonToUInt(JsonMember(v, "allowAsk")));
    }
    return m_byAllowAsk;
}

bool CVentrelInfoEducation::CanStudentAsk() {
    if (IsOnDemandMode()) return false;
    const uint8_t status = GetRoomStatus();
    if (status < 2 || status > 4) return false;
    CRoomMember* teacher = GetTeacherMember();
    if (!teacher || !teacher->IsActive()) return false;
    // Last, because it may have to wait for the web service while the local checks above cost
    // nothing. An unknown value (255) counts as not allowed.
    return GetAllowAsk(false) == 1;
}

void CVentrelInfoEducation::SetAllowAskToWeb(int allow) {
    if (!m_pHttpJsonReader || GetLoginUserType() != MEMBER_KIND_TEACHER) return;
    // Only queued: the cached value stays as it is until OnAllowAskResult takes the new one from
    // the reply.
    AddWebAccessItem(NewRequest(Format("%s?a=allowAsk&lid=%u&allow=%d&tid=%u&psw=%s", m_szWebApiPath, m_unLessonId,
                                       allow ? 1 : 0, GetLoginUserUid(), GetLoginUserPsw().c_str()),
                                43));
}

void CVentrelInfoEducation::OnAllowAskResult(JsonReaderParam* request) {
    if (!CheckWebAccessResultAndDisplayError(request, "设置允许提问状态")) return;
    // Both the cache and the room get the value the web service replied with, not the one asked
    // for. After a failed request neither changes.
    m_byAllowAsk = static_cast<uint8_t>(JsonToUInt(JsonMember(request->jsonValue, "allowAsk")));
    ServerSendPeerMessage(kToRoom, m_unRoomId, kCustomMsgAllowAsk, m_unLessonId, m_byAllowAsk, std::string());
}

// Remote control ---------------------------------------------------------------------------------------

int CVentrelInfoEducation::SetRemoteContorlStatusToWeb(uint32_t val) {
    if (!m_pHttpJsonReader || GetLoginUserType() != MEMBER_KIND_TEACHER) return 0;
    const std::string q = Format("%s?a=remoteContorlStatus&roomid=%u&val=%u", m_szWebApiPath, m_unRoomId, val);
    KRLOG("CVentrelInfoEducation", 0, "[SetRemoteContorlStatusToWeb] %s\n", q.c_str());
    Json::Value v;
    if (!ReadWebJson(q, v)) return 0;
    // Success means the service echoed the value: for 1, a bare 1 or "1" returns 1. The type test
    // keeps an object or array from being read as a number.
    return (v.isNumeric() || v.isString()) && JsonToUInt(v) == val ? 1 : 0;
}

int32_t CVentrelInfoEducation::GetRemoteContorlStatusFromWeb() {
    // Set before the read, so a failed one reports "ended" and not an older status.
    m_nRemoteContorlStatus = REMOTE_CONTROL_ENDED;
    if (!m_pHttpJsonReader) return m_nRemoteContorlStatus;
    const std::string q = Format("%s?a=remoteContorlStatus&roomid=%u", m_szWebApiPath, m_unRoomId);
    KRLOG("CVentrelInfoEducation", 0, "[GetRemoteContorlStatusFromWeb] %s\n", q.c_str());
    Json::Value v;
    if (ReadWebJson(q, v) && (v.isNumeric() || v.isString())) m_nRemoteContorlStatus = JsonToInt(v);
    return m_nRemoteContorlStatus;
}

int CVentrelInfoEducation::SetRemoteContorlStart() {
    KRLOG("CVentrelInfoEducation", 0, "Remote Contorl status start\n");
    // The local status is set first and stays set even when the web service does not take the
    // value; the return value speaks only for the web service.
    m_nRemoteContorlStatus = REMOTE_CONTROL_STARTED;
    return SetRemoteContorlStatusToWeb(REMOTE_CONTROL_STARTED);
}

int CVentrelInfoEducation::SetRemoteContorlRequest() {
    KRLOG("CVentrelInfoEducation", 0, "Remote Contorl status request\n");
    // For anyone but the teacher only this local status changes, since SetRemoteContorlStatusToWeb
    // then returns 0 without a request.
    m_nRemoteContorlStatus = REMOTE_CONTROL_REQUESTED;
    return SetRemoteContorlStatusToWeb(REMOTE_CONTROL_REQUESTED);
}

int CVentrelInfoEducation::SetRemoteContorlEnd() {
    KRLOG("CVentrelInfoEducation", 0, "Remote Contorl status end\n");
    m_nRemoteContorlStatus = REMOTE_CONTROL_ENDED;
    return SetRemoteContorlStatusToWeb(REMOTE_CONTROL_ENDED);
}
