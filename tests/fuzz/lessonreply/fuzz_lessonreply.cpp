// Replies of any shape to every reply handler of the lesson object. The fuzz
// bytes become a JSON value (objects keyed mostly by the fields the handlers
// read, any value of any type under them); each handler gets it as its
// parsed reply, the log-in also as text. A handler takes the fields of the
// types it reads and fails on the rest: nothing may throw or crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "KRLog.h"
#include "UserStore.h"
#include "VentrelInfoEducation.h"

namespace {

// The fields the handlers read.
// clang-format off
const char* const kKeys[] = {
    "error", "errInfo", "id", "coursesId", "tid", "state", "st", "et", "minute", "rst", "ret", "now",
    "title", "cp", "courses", "tp", "name", "orgName", "orgId", "teacher", "username", "email", "sex",
    "image", "path", "updateRecc", "rec", "popedom", "lId", "time", "domainSeverIP", "domainSeverIP2",
    "officeCacheIPs", "ftpIP", "ftpUser", "ftpPsw", "ftpPath", "ftpLimit", "videoFtpIP", "videoLimit",
    "videoFtpIP2", "imageHttpUrl", "filename", "uploadTime", "length", "nickname", "level", "cookieName",
    "cookie", "lastLoginTime", "cid", "status", "jsonQ", "jsonA", "currentTime", "startTime", "userId",
    "allowAsk", "fileName", "userName",
};
// clang-format on

Json::Value MakeValue(FuzzedDataProvider& in, int depth) {
    // Containers only while the depth allows; an exhausted input gives null.
    switch (in.ConsumeIntegralInRange<int>(0, depth < 5 ? 8 : 6)) {
        case 0:
            return Json::Value();
        case 1:
            return Json::Value(in.ConsumeBool());
        case 2:
            return Json::Value(static_cast<Json::LargestInt>(in.ConsumeIntegral<int64_t>()));
        case 3:
            return Json::Value(static_cast<Json::LargestUInt>(in.ConsumeIntegral<uint64_t>()));
        case 4:
            return Json::Value(in.ConsumeFloatingPoint<double>());
        case 5:
            // Numbers as texts, as the web service sends most of them.
            return Json::Value(std::to_string(in.ConsumeIntegral<int64_t>()));
        case 6:
            return Json::Value(in.ConsumeRandomLengthString(48));
        case 7: {
            Json::Value a(Json::arrayValue);
            const int n = in.ConsumeIntegralInRange<int>(0, 6);
            for (int i = 0; i < n; ++i) a.append(MakeValue(in, depth + 1));
            return a;
        }
        default: {
            Json::Value o(Json::objectValue);
            const int n = in.ConsumeIntegralInRange<int>(0, 12);
            for (int i = 0; i < n; ++i) {
                const std::string key =
                    in.ConsumeBool() ? in.PickValueInArray(kKeys) : in.ConsumeRandomLengthString(12);
                o[key] = MakeValue(in, depth + 1);
            }
            return o;
        }
    }
}

class FuzzLesson : public CVentrelInfoEducation {
public:
    FuzzLesson() : reader("127.0.0.1:9") {
        record.sceneGuest.unUid = 1001;
        record.SetPswDigest("e10adc3949ba59abbe56e057f20f883e");
        SetGuestLoginInfo(&record);
        SetHttpJsonReader(&reader);
    }
    int ShowMsgBox(const std::string&, const std::string&, unsigned) override { return 1; }

    void FeedAll(const Json::Value& v) {
        reply = v;
        Reset();
        (void)ReadVentrelInfoFromWeb();
        (void)IsExistEduFile(91);
        (void)ReadVentrelServerInfoFromWeb();
        (void)CheckPopedom();
        (void)CheckLessonVideoPopedom(90);
        (void)CheckVideoPopedom(7, 90, 5);
        (void)ReadMusicListFromWeb();
        (void)ReadUserInfoFromWeb(1002);
        (void)MakeMemberFromUserJson(v);
        (void)ReadVentrelMembersAndBind(v, true);
        (void)ReadVentrelMembersAndBind(v, false);
        std::string q, a;
        int seconds = 0;
        (void)ReadCurrentExamFromWeb(&q, &a, &seconds);
        (void)GetStudentUidInAsking(true);
        (void)GetAllowAsk(true);
        (void)GetRemoteContorlStatusFromWeb();

        // The teacher's actions.
        Reset();
        SetLoginUserType(MEMBER_KIND_TEACHER);
        (void)UpdateLessonStateToWeb(LESSON_STATE_IN_CLASS);
        (void)SetRemoteContorlStatusToWeb(REMOTE_CONTROL_STARTED);
        (void)SetExamStatus(1);
        (void)SaveLessonQuestion(1002, 1, "q");
        (void)SetLessonQuestionFlag();
        {
            // The record id that the first courseware step's result gives.
            auto r = NewRequest("/q", kWebFuncCoursesFile);
            r->byFlags |= JRP_SUCCEEDED;
            r->jsonValue = v;
            r->dwExtra = 1;
            (void)CoursesFileRecordId(*r);
        }
        // The queued actions' results.
        for (uint8_t func : {31, 32, 33, 34, 36, 43}) {
            for (uintptr_t extra : {uintptr_t{1}, uintptr_t{3}}) {
                auto r = NewRequest("/q", func);
                r->byFlags |= JRP_SUCCEEDED;
                r->jsonValue = v;
                r->dwExtra = func == 33 ? 0 : extra;
                OnWebAccessResult(r.release());
            }
        }

        // The log-in, from the parsed reply and from its text.
        Reset();
        LocalUserRecord user;
        WebLoginResult result;
        (void)DoLogin(v, true, &user, &result, nullptr);
        std::string error;
        (void)DoLogin(v, false, &user, &result, &error);
        const std::string text = Json::writeString(Json::StreamWriterBuilder(), v);
        WebLoginResult handed;
        handed.pszLoginJson = text.c_str();
        (void)LoginToWeb(&user, &handed);
        (void)ReadVentrelMembersAndBind(m_jsonLoginInfo, false);
    }

protected:
    bool ReadWebJson(const std::string&, Json::Value& out) override {
        out = reply;
        return true;
    }
    void RunWebRequest(JsonReaderParam* request) override {
        request->jsonValue = reply;
        request->byFlags |= JRP_SUCCEEDED;
    }
    // Nothing is fetched: a reply's URLs never leave the process.
    void AddDownloadMediaFileItem(std::shared_ptr<CRoomResItem>, bool) override {}
    void ServerSetUserType(uint32_t, uint8_t, uint8_t) override {}
    void ServerGuestsExitField(uint32_t) override {}
    void ServerSwitchMemberPosi(uint32_t, uint32_t) override {}
    bool ServerGetMembersControlStatus(const std::vector<uint32_t>&, std::vector<uint8_t>*) override {
        return false;
    }
    void ServerSendCustomMessage(uint16_t, uint32_t, const std::string&) override {}
    void ServerSendPeerMessage(uint8_t, uint32_t, uint16_t, uint32_t, uint32_t, const std::string&) override {
    }

private:
    // What one input leaves does not pile up over the run.
    void Reset() {
        ClearAll();
        SoundItems().clear();
        m_retiredFtpServerInfo.clear();
        m_jsonLoginInfo = Json::Value();
        record.sceneGuest.unUid = 1001;
        SetLoginUserType(MEMBER_KIND_STUDENT);
        SetLessonState(LESSON_STATE_NOT_STARTED);
    }

    CHttpJsonReader reader;
    MemberRecord record;
    Json::Value reply;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzLesson* lesson = [] {
        g_KRLog.SetSettings((g_KRLog.Settings() & ~0x7Fu) | (2u << 5));  // no output
        return new FuzzLesson;
    }();
    FuzzedDataProvider in(data, size);
    lesson->FeedAll(MakeValue(in, 0));
    return 0;
}
