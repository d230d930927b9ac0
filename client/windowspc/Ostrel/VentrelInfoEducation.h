#pragma once
// The lesson client's lesson object: a lesson of a course on top of the
// lesson-information base. It logs the user in through the web service,
// reads the lesson, its teacher and the server configuration, checks the
// user's rights, reports the lesson state, keeps the student list and the
// shared documents on the web service, announces lesson-recording uploads,
// and seats the room's members. GUI thread, except where said.

#include <json/json.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoursewareTranscode.h"
#include "LessonExam.h"
#include "VentrelInfoBase.h"

struct LocalUserRecord;
class CDialogWebProcess;

enum LessonState : uint8_t {
    LESSON_STATE_NOT_STARTED = 0,
    LESSON_STATE_TRIAL = 1,
    LESSON_STATE_IN_CLASS = 2,
    LESSON_STATE_ENDED = 3,
};

enum RemoteContorlStatus : int32_t {
    REMOTE_CONTROL_STARTED = 1,
    REMOTE_CONTROL_REQUESTED = 2,
    REMOTE_CONTROL_ENDED = 3,
};

// Seat positions of the lesson room.
enum : uint8_t {
    SEAT_POSITION_TEACHER = 0,
    SEAT_POSITION_STUDENT = 1,
};

// FTP server kinds of the server configuration.
enum : int {
    FTP_SERVER_GENERAL = 0,
    FTP_SERVER_VIDEO = 1,
    FTP_SERVER_SHARE = 2,
    FTP_SERVER_IMAGE = 3,
};

#include "LessonRoomServer.h"

// The recorded lesson that an on-demand check granted.
struct VodLessonInfo {
    uint32_t unLessonId = 0;
    std::string pszPath;
    std::string pszTitle;
    int32_t nSeconds = 0;
};

// A shared document to add (act 1) or delete (act 3); act 2 sends nothing.
struct ShareDocItem {
    uint8_t byAct = 0;
    uint32_t unId = 0;
    std::string strLocalPath;
    std::string strUrl;
    int32_t nFileSize = 0;
};

class CVentrelInfoEducation : public CVentrelInfoBase {
public:
    CVentrelInfoEducation(uint32_t roomId = 0, int32_t roomParam = 0);
    ~CVentrelInfoEducation() override;

    // Slots -----------------------------------------------------------------------
    void ClearAll() override;
    void OnInsertMemberSucceed(CRoomMember* member) override;
    void OnRemoveMemberSucceed(CRoomMember* member) override;
    void OnMfiDownloadCompleted(CRoomResItem* item, int result) override;
    // Blocks until the log-in has ended; on the GUI thread events keep being
    // handled meanwhile. Returns the result's bSucceeded.
    bool LoginToWeb(LocalUserRecord* user, WebLoginResult* result) override;
    void OnRoomNotice(uint8_t notice) override;
    void InitAllVentrelSeatStatus(const uint8_t* record) override;
    CVentrelSeat* GetVentrelSeatByRole(int role) override;
    bool BindWaitSeatMember(CRoomMember* member) override;
    bool BindSeatMember(CVentrelSeat* seat, CRoomMember* member, bool notify) override;
    bool EnterSeat(CRoomMember* member, CVentrelSeat* seat, bool notify) override;
    bool LeaveSeat(CRoomMember* member, int reason, bool notify) override;
    int OnReadVentrelInfoFromWeb() override;
    bool ReadActiveActionFromWeb() override;
    std::unique_ptr<CRoomMember> NewMemberForUid(uint32_t uid) override;
    bool FillNewMember(CRoomMember* member) override;
    int ReadMusicListFromWeb() override;
    bool CreateVentrelSeats() override;
    bool CreateAndBindVentrelSeats() override;
    int GetCloseLampControlId() override;
    int RoomStatusNoticeValue() override;
    void ForgetAllMembers() override;
    bool InsertMemberInfoIntoDirectorCtrlList(CRoomMember* member, int index) override;
    const char* GetMediaKindName(uint8_t kind) override;
    void OnWebAccessResult(JsonReaderParam* request) override;

    // Message boxes, web errors and the processing window (GUI thread) ----------------
    // A modal HTML box on the window on top; the button the page answers.
    int ShowMsgBox(const std::string& text, const std::string& caption, unsigned type) override;
    void ShowWebAccessError(const JsonReaderParam* request, const std::string& text, int code,
                            const std::string& errorText) override;
    // False while the processing window is shown. Its first call makes the
    // window, hidden.
    bool ShowWebDialog(const std::string& text);
    // ShowWebDialog; then `escWnd` is told about Esc (WM_WEB_ESC_KEY).
    bool OpenWebDialog(HWND escWnd, const std::string& text);
    void HideWebDialog();
    void SendTextToWebDialog(const std::string& text);
    CDialogWebProcess* GetWebDialog() const { return m_pDlgProcess.get(); }
    const std::string& GetWebDialogText() const { return m_strProcessText; }
    static bool IsWebDialogShown();
    // Message boxes open now, one inside the other.
    static int MsgBoxNesting();

    // Log-in ----------------------------------------------------------------------
    bool DoLogin(const Json::Value& reply, bool convert, LocalUserRecord* user, WebLoginResult* result,
                 std::string* errorText);

    // Lesson actions ----------------------------------------------------------------
    int IsExistEduFile(uint32_t lid);
    int UpdateLessonStateToWeb(uint8_t state);
    int ReadVentrelServerInfoFromWeb();
    int CheckPopedom();
    int CheckLessonVideoPopedom(uint32_t lid);
    int CheckVideoPopedom(uint32_t cid, uint32_t lid, uint32_t vKey);
    CRoomMember* ReadUserInfoFromWeb(uint32_t uid);
    void UpdateStudentList(int code);
    void ShareDocToWeb(const ShareDocItem& item);
    bool LessonVideoUploadStart(uint32_t id, uint32_t key, uint32_t size, int seconds, const std::string& localPath);
    bool LessonVideoUploadEnd(uint32_t id, const char* path);

    // Seats and members ---------------------------------------------------------------
    void SetAllVentrelSeatStatus();
    bool ReadVentrelMembersAndBind(const Json::Value& json, bool isTeacher);
    CRoomMember* AddMember(uint32_t uid, const char* nickname, uint8_t status);
    CRoomMember* MakeMemberFromUserJson(const Json::Value& user);
    bool RepaintSeat(CVentrelSeat* seat, bool force);
    CRoomMember* GetStudent() const;
    uint32_t GetStudentUid() const;
    // The asking student's id (-1 unknown); `force` reads it anew.
    uint32_t GetStudentUidInAsking(bool force);
    // The id as last known, without asking the web service (0 unknown).
    uint32_t KnownStudentUidInAsking() const { return m_unAskUid == 0xFFFFFFFFu ? 0 : m_unAskUid; }

    // Exams (texts UTF-8; GBK on the wire) ---------------------------------------------
    int SetExamStatus(uint32_t status);
    // The reply's "status", 0 when not read or for another course.
    int ReadCurrentExamFromWeb(std::string* jsonQ, std::string* jsonA, int* seconds);
    void SendExamQuestions(const std::string& text);
    bool StartExam();
    const char* GetExamText() const { return m_pszExamText ? m_pszExamText->c_str() : nullptr; }
    void SendExamReply(uint32_t value);
    void SendExamAnswer(uint16_t value, uint16_t score, uint16_t total, const char* answers);
    void AddExamAnswer(uint32_t uid, const std::string& name, uint16_t value, uint16_t score, uint16_t total,
                       const std::string& answers);
    // The number of sheets handed in.
    int BuildExamResult();
    bool GetExamAnswersJson(int index, std::string* text) const;
    void SendExamCommand(uint32_t value);
    void EndExam();
    void FreeExamState();
    const std::vector<ExamQuestion>& GetExamQuestions() const { return m_pExamQuestions; }
    int32_t GetExamAnswerCount() const { return m_nExamAnswerCount; }
    bool IsExamClosed() const { return m_bExamClosed != 0; }
    bool IsExamResultBuilt() const { return m_bExamResultBuilt != 0; }

    // Questions, asks and remote control --------------------------------------------------
    int SaveLessonQuestion(uint32_t uid, int flag, const char* text);
    int SetLessonQuestionFlag();
    void SendTextToTeacher(const std::string& text);
    void SendBulletinToRoom(const std::string& text);
    void SetStudentUidInAsking(uint32_t uid) { m_unAskUid = uid; }
    void SetAskActive(bool b) { m_bAskActive = b ? 1 : 0; }
    bool IsAskActive() const { return m_bAskActive != 0; }
    uint32_t GetAskRecordId() const { return m_unAskRecordId; }
    void SetAskRecordId(uint32_t id) { m_unAskRecordId = id; }
    bool IsLoginUserInAsking() const;
    uint8_t GetAllowAsk(bool force);
    bool CanStudentAsk();
    void SetAllowAskCache(uint8_t v) { m_byAllowAsk = v; }
    // The value as last read or set, without asking the web service (255 unknown).
    uint8_t GetAllowAskCache() const { return m_byAllowAsk; }
    void SetAllowAskToWeb(int allow);
    int SetRemoteContorlStatusToWeb(uint32_t val);
    int32_t GetRemoteContorlStatusFromWeb();
    int SetRemoteContorlStart();
    int SetRemoteContorlRequest();
    int SetRemoteContorlEnd();

    // Derived values ------------------------------------------------------------------
    uint8_t UpdateRoomStatusByLessonState();
    std::string GetLessonStatusText() const;
    int GetSecondsToStart() const;
    int GetSecondsToEnd() const;

    // Accessors -------------------------------------------------------------------------
    uint32_t GetLessonId() const { return m_unLessonId; }
    void SetLessonId(uint32_t v) { m_unLessonId = v; }
    uint32_t GetCourseId() const { return m_unCoursesId; }
    void SetCourseId(uint32_t v) { m_unCoursesId = v; }
    const std::string& GetCourseName() const { return m_pszCourseName; }
    void SetCourseName(const std::string& v) { m_pszCourseName = v; }
    const std::string& GetOrgName() const { return m_pszOrgName; }
    const char* GetWebApiPath() const { return m_szWebApiPath; }
    void SetOnDemandMode(bool b) { m_bOnDemand = b ? 1 : 0; }
    bool IsOnDemandMode() const { return m_bOnDemand != 0; }
    void SetPlaybackActive(bool b) { m_bPlaybackActive = b ? 1 : 0; }
    bool IsPlaybackActive() const { return m_bPlaybackActive != 0; }
    bool GetTeacherAllowStart() const { return m_bTeacherAllowStart != 0; }
    void SetTeacherAllowStart(bool b) { m_bTeacherAllowStart = b ? 1 : 0; }
    void SetMinimizeNeedsConfirm(bool b) { m_bMinimizeNeedsConfirm = b ? 1 : 0; }
    bool GetMinimizeNeedsConfirm() const { return m_bMinimizeNeedsConfirm != 0; }
    void SetMinimizeConfirming(bool b) { m_bMinimizeConfirming = b ? 1 : 0; }
    bool IsMinimizeConfirming() const { return m_bMinimizeConfirming != 0; }
    void SetRecordVideoOption(uint32_t v) { m_bRecordVideo = v; }
    uint32_t GetRecordVideoOption() const { return m_bRecordVideo; }
    const std::string& GetOfficeCacheIp() const { return m_pszOfficeCacheIp; }
    const std::string& GetDomainServerIp() const { return m_pstrDomainServerIP; }
    CRoomMember* GetTeacherMember() const { return m_members.empty() ? nullptr : m_members.front().get(); }
    bool IsGuestStudent() const;
    uint8_t GetLessonState() const { return m_byLessonState; }
    void SetLessonState(uint8_t v) { m_byLessonState = v; }
    uint8_t GetDisplayMode() const { return m_byDisplayMode; }
    void SetDisplayMode(uint8_t v) { m_byDisplayMode = v; }
    uint32_t GetLessonMinute() const { return m_nLessonMinute; }
    void SetLessonMinute(uint32_t v) { m_nLessonMinute = v; }
    uint32_t GetOrgId() const { return m_unOrgId; }
    void SetOrgId(uint32_t v) { m_unOrgId = v; }
    uint32_t GetDomainId() const { return m_unDomainId; }
    uint32_t GetTeacherId() const { return m_unTeacherId; }
    int32_t GetCourseType() const { return m_nCourseType; }
    int32_t GetCp() const { return m_nCp; }
    int32_t GetServerTimeOffset() const { return m_nServerTimeOffset; }
    void SetServerTimeOffset(int32_t v) { m_nServerTimeOffset = v; }
    const FtpServerInfo* GetFtpServerInfo(int kind) const;
    VodLessonInfo& GetVodLessonInfo() { return m_VodLessonInfo; }
    uint32_t GetStartTime() const { return m_unStartTime; }
    void SetStartTime(uint32_t v) { m_unStartTime = v; }
    uint32_t GetEndTime() const { return m_unEndTime; }
    void SetEndTime(uint32_t v) { m_unEndTime = v; }
    uint32_t GetRealStartTime() const { return m_unRealStartTime; }
    uint32_t GetRealEndTime() const { return m_unRealEndTime; }
    uint32_t GetLastLeftStudentUid() const { return m_unLastLeftStudentUid; }
    void SetLastLeftStudentUid(uint32_t v) { m_unLastLeftStudentUid = v; }
    uint32_t GetLastLeftStudentTick() const { return m_dwLastLeftStudentTick; }
    void SetLastLeftStudentTick(uint32_t v) { m_dwLastLeftStudentTick = v; }
    int32_t GetRemoteContorlStatus() const { return m_nRemoteContorlStatus; }
    bool IsSeatStatusInitialised() const { return m_bSeatStatusInitialised != 0; }
    const Json::Value& GetLoginInfo() const { return m_jsonLoginInfo; }

    void SetWebLaunchRequest(int32_t kind, const char* text, int32_t n1, int32_t n2);
    int HasWebLaunchRequest() const { return m_bWebLaunchPresent ? 1 : 0; }
    void ClearWebLaunchRequest() { m_bWebLaunchPresent = 0; }
    const char* GetWebLaunchText() const { return m_szWebLaunchText; }
    int32_t GetWebLaunchRequest(int32_t* n1, int32_t* n2) const;

    void ClearData();

    // Courseware transcoding (VentrelInfoEducationTranscode.cpp) ----------------------
    // Queues a job made with new (the queue owns it from now on) and wakes or
    // starts the worker.
    void AddTranscodeItem(TranscodeJob* job);
    // True when a job with the key was running (it is cancelled) or queued
    // (it is removed, ended with status 3).
    bool CancelTranscodeItem(uint32_t key);
    // The "coursesFile" step 1 to 4 of a converted job (teacher only), queued
    // for the web worker; the result reaches the main window as
    // WM_WEB_ACCESS_RESULT with function kWebFuncCoursesFile, the step in
    // dwExtra and `tag` in dwSpare1. Only the request's texts are read from
    // `job` and `ftpItem`, before this returns. False when nothing was queued.
    bool UploadCoursesFile(int step, TranscodeJob* job, const FtpItem* ftpItem, uint32_t tag = 0);
    // The record id that a step-1 result gives the new courseware, 0 when the
    // step failed (GUI thread).
    uint32_t CoursesFileRecordId(const JsonReaderParam& result);
    static constexpr uint8_t kWebFuncCoursesFile = 36;
    // Runs a converter without a job. `program` is a path, or a name in the
    // program folder. Synchronous: true when it reported success. With
    // `async` it runs on a thread of its own and reports to `window` with
    // WM_TRANSCODE_RESULT; false when such a run is already going on.
    bool RunConverter(const std::string& program, const std::vector<std::string>& arguments, bool async,
                      HWND window, int kind);
    // The converter jobs run ("ffmpeg" in the program folder by default).
    void SetConverterPath(const std::string& path);
    // Seconds for picking job keys (time(nullptr) by default).
    void SetTranscodeClock(std::function<uint32_t()> clock);
    // Ends the converter, stops the worker and frees the queued jobs.
    void StopTranscoding();

    struct TranscodeQueue;
    struct ConverterRecord;

protected:
    // The message server's side of the seats and the room messages. The
    // terminal answers them; a test object may record them instead.
    virtual void ServerSetUserType(uint32_t uid, uint8_t type, uint8_t extra);
    virtual void ServerGuestsExitField(uint32_t uid);
    virtual void ServerSwitchMemberPosi(uint32_t uid1, uint32_t uid2);
    // The status bytes of the members, in their order; false when it failed.
    virtual bool ServerGetMembersControlStatus(const std::vector<uint32_t>& uids, std::vector<uint8_t>* status);
    // `text` is sent as it is (GBK) with its terminator.
    virtual void ServerSendCustomMessage(uint16_t type, uint32_t param1, const std::string& text);
    // From the logged-in user to a user (kind 1) or the room (kind 2);
    // `payload` goes as it is.
    virtual void ServerSendPeerMessage(uint8_t kind, uint32_t dstId, uint16_t type, uint32_t param1, uint32_t param2,
                                       const std::string& payload);
    void SendExamToRoom(uint32_t param1, uint32_t param2, const std::string& payload);
    void OnAllowAskResult(JsonReaderParam* request);
    void FreeExamAnswers();
    // Orders the sheets by ranking and keeps the first `keep`.
    void RankExamAnswers(size_t keep);

    // Every web action of the lesson runs through these two: a read that
    // gives the parsed reply (false when it failed) and a request run at
    // once with its tries. A test object may answer in place of the web
    // service.
    virtual bool ReadWebJson(const std::string& query, Json::Value& reply);
    virtual void RunWebRequest(JsonReaderParam* request);
    // Builds a retried or queued request of the standard form.
    std::unique_ptr<JsonReaderParam> NewRequest(const std::string& query, uint8_t funcNum) const;
    void ApplyLessonTimes(const Json::Value& lesson);
    void PostReplyWithCode(JsonReaderParam* request, WPARAM code);
    void DropEmptyTeacherPlace();

    uint32_t m_unLastLeftStudentUid = 0;
    uint32_t m_dwLastLeftStudentTick = 0;
    uint32_t m_unLastLeftWaitUid = 0;
    uint32_t m_dwLastLeftWaitTick = 0;
    uint32_t m_unTeacherId = 0;
    uint32_t m_unCoursesId = 0;
    uint32_t m_unLessonId = 0;
    uint32_t m_nLessonMinute = 60;
    int32_t m_nCourseType = 0;
    int32_t m_nCp = 0;
    uint32_t m_unOrgId = 0;
    uint8_t m_bOnDemand = 0;
    uint8_t m_bPlaybackActive = 0;
    uint8_t m_byLessonState = 0;
    std::string m_pszCourseName;
    std::string m_pszOrgName;
    std::string m_pszOfficeCacheIp;
    std::string m_pstrDomainServerIP;
    uint32_t m_unDomainId = 0;
    // Shared: an FTP job of the base points at its entry until it ends.
    std::shared_ptr<std::array<FtpServerInfo, 4>> m_pFtpServerInfo;
    // Replaced entries stay while the object lives: a queued job may name one.
    std::vector<std::shared_ptr<std::array<FtpServerInfo, 4>>> m_retiredFtpServerInfo;
    VodLessonInfo m_VodLessonInfo;
    uint32_t m_unConfigOrgId = 0;
    Json::Value m_jsonLoginInfo;
    uint8_t m_byDisplayMode = 0;
    int32_t m_nServerTimeOffset = 0;
    char m_szWebApiPath[64] = "/pc/index.php";
    uint8_t m_bTeacherAllowStart = 0;
    uint8_t m_bMinimizeConfirming = 0;
    int32_t m_nRemoteContorlStatus = REMOTE_CONTROL_ENDED;
    uint8_t m_bMinimizeNeedsConfirm = 1;
    uint8_t m_bSeatStatusInitialised = 0;
    uint32_t m_unAskRecordId = 0;
    uint32_t m_unAskUid = 0xFFFFFFFFu;
    uint8_t m_bAskActive = 0;
    uint8_t m_byAllowAsk = 255;
    uint32_t m_bRecordVideo = 0;
    uint32_t m_bWebLaunchPresent = 0;
    int32_t m_nWebLaunchKind = 0;
    char m_szWebLaunchText[256] = {};
    int32_t m_nWebLaunchN1 = 0;
    int32_t m_nWebLaunchN2 = 0;
    std::shared_ptr<TranscodeQueue> m_transcode;
    std::shared_ptr<ConverterRecord> m_converterRun;

    // The processing window lives as long as the object (GUI thread).
    struct WebDialogCloser {
        void operator()(CDialogWebProcess* dlg) const;
    };
    std::unique_ptr<CDialogWebProcess, WebDialogCloser> m_pDlgProcess;
    std::string m_strProcessText;

    // The quiz.
    std::vector<ExamQuestion> m_pExamQuestions;
    int32_t m_nExamQuestionCount = 0;
    int32_t m_nExamAnswerCount = 0;
    // Present from the exam's start; null before.
    std::unique_ptr<std::vector<std::unique_ptr<ExamAnswer>>> m_pExamAnswers;
    const ExamAnswer* m_pExamAnswerThreshold = nullptr;  // a sheet of m_pExamAnswers
    int32_t m_nExamKeepLimit = 0;
    uint8_t m_bExamClosed = 1;
    uint8_t m_bExamResultBuilt = 0;
    std::unique_ptr<std::map<uint32_t, std::string>> m_mapExamNames;
    std::unique_ptr<std::string> m_pszExamText;
};
