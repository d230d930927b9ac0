/*
 * Reads a school's accounts, lessons and server settings from school.json and makes a FakeWeb
 * answer a lesson service's actions from them. LoadDemoSchool checks the file and fills the
 * DemoSchool that ServeDemoSchool takes; the handlers it registers look accounts and lessons up in
 * their own copies. What requests change (lesson state, real times, student lists, video paths)
 * goes into one DemoRoomState shared under its lock, so a change made by one action shows in the
 * replies of others. Pages are read and filled in once, at registration.
 */
#include "Demo.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <json/json.h>

namespace fakeweb {

namespace {

std::string ReadFile(const std::string& path, bool* ok) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    // Reading through the buffer leaves f's own flags alone, so *ok tells whether the file opened:
    // a missing file gives false, an empty one gives true with an empty string.
    s << f.rdbuf();
    *ok = static_cast<bool>(f);
    return s.str();
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "ba" into "baa". The searched text must not be empty, or
// the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Takes a JSON number or a decimal string, because request parameters arrive as text. Everything
// else, a missing key or a negative number included, becomes 0, which the loader treats as no id.
uint32_t U32(const Json::Value& v) {
    if (v.isUInt()) return v.asUInt();
    if (v.isString()) return static_cast<uint32_t>(std::strtoul(v.asCString(), nullptr, 10));
    return 0;
}

// A value of another type counts as missing: a password written as a JSON number loads as an empty
// string.
std::string Text(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }

std::string Write(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

// Codes are local to each action, so 1 means a missing email in checkLogin but an unknown lesson
// elsewhere. Without a text, errInfo is left out.
Reply Error(int code, const std::string& text) {
    Json::Value v;
    v["error"] = code;
    if (!text.empty()) v["errInfo"] = text;
    return Reply::Json(Write(v));
}

Json::Value Person(const DemoAccount& a) {
    Json::Value v;
    v["id"] = std::to_string(a.id);
    v["email"] = a.email;
    v["username"] = a.email;
    v["nickname"] = a.nickname;
    v["sex"] = a.sex;
    return v;
}

// The lesson as getLessonInfo answers it; a live one runs from five
// minutes ago for forty-five minutes.
Json::Value LessonReply(const DemoSchool& s, const DemoLesson& l, int state) {
    // The times are counted from the moment of each call, so the scheduled window moves along with
    // the clock.
    const auto now = static_cast<Json::UInt64>(std::time(nullptr));
    Json::Value v;
    v["error"] = 0;
    v["id"] = std::to_string(l.lid);
    v["coursesId"] = std::to_string(l.cid);
    v["tid"] = std::to_string(l.teacher);
    v["title"] = l.title;
    v["cp"] = 0;
    // A recorded lesson reports 3, the value a teacher's end of class sets, whatever state is
    // passed in.
    v["state"] = l.recorded ? 3 : state;
    v["st"] = static_cast<Json::UInt64>(now - 300);
    // With now at 10000, st is 9700 and et is 10000 + 2700 - 300 = 12400, which is 2700 seconds or
    // 45 minutes apart.
    v["et"] = static_cast<Json::UInt64>(now + 45 * 60 - 300);
    v["minute"] = 45;
    // A live lesson's trial began with it.
    if (!l.recorded && state != 0) v["rst"] = static_cast<Json::UInt64>(now - 300);
    v["now"] = now;
    if (l.recorded) v["path"] = l.path;
    Json::Value course;
    course["tp"] = 0;
    course["name"] = l.course;
    course["orgName"] = s.name;
    course["orgId"] = "1";
    v["courses"] = course;
    if (const DemoAccount* t = s.AccountById(l.teacher)) {
        // The lesson names its teacher by the name the room shows.
        v["teacher"] = Person(*t);
        // Person has put the email here; this replaces it in lesson replies, while the login reply
        // keeps the email.
        v["teacher"]["username"] = t->nickname;
    }
    return v;
}

// Each input character is looked at once, so the ampersand of an added entity is not escaped a
// second time. The bytes of UTF-8 characters pass through unchanged.
std::string HtmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// One list item a lesson; its link is the choice the program takes.
std::string LessonList(const DemoSchool& s) {
    std::string out;
    for (const auto& l : s.lessons) {
        // The link carries what the lookup needs: LiveLesson searches by course, RecordedLesson by
        // lesson id. Course 7 with recorded lesson 12 gives
        // "app:type:video;coursesId:7;lessonId:12;", and live it gives
        // "app:type:live;coursesId:7;".
        const std::string target = l.recorded ? "app:type:video;coursesId:" + std::to_string(l.cid) +
                                                    ";lessonId:" + std::to_string(l.lid) + ";"
                                              : "app:type:live;coursesId:" + std::to_string(l.cid) + ";";
        const DemoAccount* t = s.AccountById(l.teacher);
        out += "<li class=\"" + std::string(l.recorded ? "recorded" : "live") + "\"><a href=\"" + target + "\">" +
               "<span class=\"kind\">" + (l.recorded ? "录播" : "直播") + "</span>" + "<span class=\"course\">" +
               HtmlText(l.course) + "</span>" + "<span class=\"title\">" + HtmlText(l.title) + "</span>" +
               "<span class=\"teacher\">" + HtmlText(t ? t->nickname : "") + "</span></a></li>\n";
    }
    return out;
}

}  // namespace

// The match is exact, including case, and the first of several equal emails wins. The pointer
// leads into the accounts vector, so it ends with the school or with a change to that vector.
const DemoAccount* DemoSchool::Account(const std::string& email) const {
    for (const auto& a : accounts)
        if (a.email == email) return &a;
    return nullptr;
}

const DemoAccount* DemoSchool::AccountById(uint32_t id) const {
    for (const auto& a : accounts)
        if (a.id == id) return &a;
    return nullptr;
}

// Recorded lessons of the same course are skipped. If a course has two live lessons, the first in
// file order is found.
const DemoLesson* DemoSchool::LiveLesson(uint32_t cid) const {
    for (const auto& l : lessons)
        if (!l.recorded && l.cid == cid) return &l;
    return nullptr;
}

const DemoLesson* DemoSchool::RecordedLesson(uint32_t lid) const {
    for (const auto& l : lessons)
        if (l.recorded && l.lid == lid) return &l;
    return nullptr;
}

// The school is built in a local object and moved out at the end, so a failure leaves *school
// untouched and sets *error.
bool LoadDemoSchool(const std::string& dir, DemoSchool* school, std::string* error) {
    bool ok = false;
    const std::string text = ReadFile(dir + "/school.json", &ok);
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string why;
    std::istringstream in(text);
    // The isObject test keeps an array or a bare value away from the key lookups below, where
    // jsoncpp raises an error. In that case the parser left no reason, so the message ends without
    // a colon.
    if (!ok || !Json::parseFromStream(b, in, &root, &why) || !root.isObject()) {
        *error = "cannot read " + dir + "/school.json" + (why.empty() ? "" : ": " + why);
        return false;
    }
    DemoSchool s;
    s.name = Text(root["name"]);
    s.domainServer = Text(root["domainServer"]);
    // Without a usable number the default from DemoSchool stays; a string is not accepted here,
    // unlike for the ids.
    if (root["domainId"].isUInt()) s.domainId = root["domainId"].asUInt();
    s.ftpServer = Text(root["ftpServer"]);
    for (const auto& a : root["accounts"]) {
        DemoAccount d;
        d.email = Text(a["email"]);
        d.password = Text(a["password"]);
        d.id = U32(a["id"]);
        d.nickname = Text(a["nickname"]);
        d.sex = Text(a["sex"]);
        // An id of 0 is refused because U32 returns 0 for a missing or unreadable one.
        if (d.email.empty() || !d.id) {
            *error = "an account needs an email and an id";
            return false;
        }
        s.accounts.push_back(d);
    }
    for (const auto& l : root["lessons"]) {
        DemoLesson d;
        d.cid = U32(l["cid"]);
        d.lid = U32(l["lid"]);
        d.course = Text(l["course"]);
        d.title = Text(l["title"]);
        d.teacher = U32(l["teacher"]);
        // Every other kind, a missing one included, makes the lesson live.
        d.recorded = Text(l["kind"]) == "recorded";
        d.path = Text(l["path"]);
        if (l["state"].isInt()) d.state = l["state"].asInt();
        for (const auto& st : l["students"]) d.students.push_back(U32(st));
        // The accounts have to be loaded before the lessons, since the teacher is looked up among
        // them. A missing teacher is 0 and matches no account, as those need a nonzero id.
        if (!d.cid || !d.lid || !s.AccountById(d.teacher)) {
            *error = "lesson " + d.title + " needs a course, a lesson id and a known teacher";
            return false;
        }
        s.lessons.push_back(d);
    }
    *school = std::move(s);
    return true;
}

// The MD5 digest in lowercase hex, high half of each byte first: 16 bytes give 32 characters, and
// a byte 0xAF gives "af". checkLogin compares the text exactly, so uppercase digits do not match.
std::string DemoDigest(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// What changes while the service runs: each live lesson's state and its
// student list (ids with their names, in the order they came).
struct DemoRoomState {
    // Guards all the maps below. Reads need it too, since looking up a missing key with [] inserts
    // it.
    std::mutex lock;
    std::map<uint32_t, int> state;  // cid -> lesson state
    std::map<uint32_t, std::vector<std::pair<uint32_t, std::string>>> students;  // lid -> list
    // Seconds since the epoch; 0 stands for a start or end that has not happened.
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> realTimes;  // cid -> the teacher's real start and end
    std::map<uint32_t, std::string> videos;                         // lid -> the uploaded lesson video
};

namespace {

// Searches by lesson id where LiveLesson searches by course. The id of a recorded lesson gives
// null, so the actions built on this refuse it.
const DemoLesson* LiveLessonById(const DemoSchool& s, uint32_t lid) {
    for (const auto& l : s.lessons)
        if (!l.recorded && l.lid == lid) return &l;
    return nullptr;
}

// The real start and end a teacher's state changes left, over the reply's own.
void ApplyRealTimes(const DemoRoomState& room, uint32_t cid, Json::Value* v) {
    // The caller must hold the room's lock. A zero time is skipped, so a start without an end sets
    // rst and adds no ret.
    const auto t = room.realTimes.find(cid);
    if (t == room.realTimes.end()) return;
    if (t->second.first) (*v)["rst"] = static_cast<Json::UInt64>(t->second.first);
    if (t->second.second) (*v)["ret"] = static_cast<Json::UInt64>(t->second.second);
}

}  // namespace

void ServeDemoSchool(FakeWeb& web, const std::string& dir, const DemoSchool& school, const std::string& base) {
    const DemoSchool s = school;
    // The handlers that capture this share its ownership and keep it alive after the function
    // returns. Filling it here needs no lock because no handler holds it yet.
    auto room = std::make_shared<DemoRoomState>();
    for (const auto& l : s.lessons) room->state[l.cid] = l.state;
    web.SetActionHandler("checkLogin", [s](const RecordedRequest& r) {
        const DemoAccount* a = s.Account(r.Param("email"));
        if (r.Param("email").empty()) return Error(1, "");
        if (r.Param("password").empty()) return Error(2, "");
        // The request carries the password's digest, not the password. An unknown email and a
        // wrong password get the same code.
        if (!a || DemoDigest(a->password) != r.Param("password")) return Error(3, "");
        Json::Value v = Person(*a);
        v["error"] = 0;
        v["lastLoginTime"] = static_cast<Json::UInt64>(std::time(nullptr));
        return Reply::Json(Write(v));
    });
    web.SetActionHandler("getLessonInfo", [s, room](const RecordedRequest& r) {
        // A lid selects among recorded lessons and its absence among live ones, so a live lesson
        // has to be asked for by cid; its own lid gives error 1.
        const DemoLesson* l = r.Param("lid").empty() ? s.LiveLesson(U32(r.Param("cid")))
                                                     : s.RecordedLesson(U32(r.Param("lid")));
        if (!l) return Error(1, "没有这节课。");
        std::lock_guard<std::mutex> lk(room->lock);
        Json::Value v = LessonReply(s, *l, room->state[l->cid]);
        if (!l->recorded) ApplyRealTimes(*room, l->cid, &v);
        return Reply::Json(Write(v));
    });
    // The teacher starts (2, or 1 for a trial) or ends (3) a live lesson:
    // the lesson's record comes back with the real start or end time now.
    web.SetActionHandler("lessonState", [s, room](const RecordedRequest& r) {
        const DemoLesson* l = LiveLessonById(s, U32(r.Param("lid")));
        if (!l) return Error(1, "没有这节课。");
        if (U32(r.Param("tid")) != l->teacher) return Error(2, "不是这节课的老师。");
        const int state = std::atoi(r.Param("state").c_str());
        const auto now = static_cast<uint64_t>(std::time(nullptr));
        std::lock_guard<std::mutex> lk(room->lock);
        room->state[l->cid] = state;
        auto& times = room->realTimes[l->cid];
        // A new start clears the old end, while an end keeps the start: started at 1000 and ended
        // at 1600 holds {1000, 1600}, and a restart at 2000 holds {2000, 0}.
        if (state == 1 || state == 2) times = {now, 0};
        if (state == 3) times.second = now;
        Json::Value v;
        v["error"] = 0;
        v["updateRecc"] = 1;
        v["rec"] = LessonReply(s, *l, state);
        // The error code belongs to the outer reply, not to the record inside it.
        v["rec"].removeMember("error");
        // Has to follow LessonReply, whose made-up rst it overwrites.
        ApplyRealTimes(*room, l->cid, &v["rec"]);
        return Reply::Json(Write(v));
    });
    // A live lesson's state and, once its video was uploaded, the video's path.
    web.SetActionHandler("getLessonEduPath", [s, room](const RecordedRequest& r) {
        const DemoLesson* l = LiveLessonById(s, U32(r.Param("lid")));
        if (!l) return Error(1, "没有这节课。");
        std::lock_guard<std::mutex> lk(room->lock);
        Json::Value v;
        v["error"] = 0;
        // The state goes out as a string here, while getLessonInfo sends a number.
        v["state"] = std::to_string(room->state[l->cid]);
        if (const auto video = room->videos.find(l->lid); video != room->videos.end()) v["path"] = video->second;
        return Reply::Json(Write(v));
    });
    // A lesson video's upload: "VupStart" before it, "VupEnd" with its path after it.
    web.SetActionHandler("lessonManager", [s, room](const RecordedRequest& r) {
        const DemoLesson* l = LiveLessonById(s, U32(r.Param("id")));
        if (!l) return Error(1, "没有这节课。");
        if (U32(r.Param("tid")) != l->teacher) return Error(2, "不是这节课的老师。");
        const std::string act = r.Param("act");
        // "VupStart" is accepted without storing anything. "VupEnd" needs a path, and a later
        // upload replaces the earlier one.
        if (act == "VupEnd") {
            if (r.Param("path").empty()) return Error(3, "没有录像路径。");
            std::lock_guard<std::mutex> lk(room->lock);
            room->videos[l->lid] = r.Param("path");
        } else if (act != "VupStart") {
            return Error(4, "");
        }
        return Reply::Json("{\"error\":0}");
    });
    // A test sets a live lesson's state (0 not begun, 1 trial, 2 in class).
    web.SetActionHandler("demoLessonState", [s, room](const RecordedRequest& r) {
        const DemoLesson* l = s.LiveLesson(U32(r.Param("cid")));
        if (!l) return Error(1, "没有这节课。");
        std::lock_guard<std::mutex> lk(room->lock);
        // Sets the state alone: no teacher is checked, and real times left by lessonState stay as
        // they are.
        room->state[l->cid] = std::atoi(r.Param("state").c_str());
        return Reply::Json("{\"error\":0}");
    });
    // One list a lesson: "add" appends (a student once), "del" removes,
    // "clear" empties; every call answers the list as "uid:name|uid:name".
    web.SetActionHandler("studentList", [room](const RecordedRequest& r) {
        const uint32_t lid = U32(r.Param("lid"));
        const uint32_t uid = U32(r.Param("uid"));
        const std::string fun = r.Param("fun");
        std::lock_guard<std::mutex> lk(room->lock);
        // A lesson not seen before gets an empty list, and its id is not checked against the
        // school.
        auto& list = room->students[lid];
        // Removing before adding keeps a student single; one who is added again moves to the end
        // with the new name.
        if (fun == "add" || fun == "del")
            std::erase_if(list, [uid](const auto& e) { return e.first == uid; });
        if (fun == "add" && uid) {
            const std::string name = r.Param("name");
            // Keeps the name up to its first comma, "Ann,x" becoming "Ann"; without a comma the
            // whole name stays.
            list.emplace_back(uid, name.substr(0, name.find(',')));
        }
        if (fun == "clear") list.clear();
        std::string out;
        // An unknown or missing fun changes nothing and just reads the list, for example
        // "5:Ann|7:Bo".
        for (const auto& [id, name] : list) out += (out.empty() ? "" : "|") + std::to_string(id) + ":" + name;
        return Reply::Json(out);
    });
    // A teacher may enter his own lessons, a student those he is enrolled in.
    web.SetActionHandler("checkPopedom", [s](const RecordedRequest& r) {
        const uint32_t uid = U32(r.Param("uid"));
        const uint32_t lid = U32(r.Param("lid"));
        const DemoLesson* l = lid ? s.RecordedLesson(lid) : s.LiveLesson(U32(r.Param("cid")));
        int popedom = 0;
        // A lesson without a student list is open to every uid. An unknown lesson answers popedom
        // 0, still with error 0.
        if (l && (l->teacher == uid || l->students.empty())) popedom = 1;
        if (l)
            for (uint32_t st : l->students)
                if (st == uid) popedom = 1;
        Json::Value v;
        v["error"] = 0;
        v["popedom"] = popedom;
        return Reply::Json(Write(v));
    });
    web.SetActionHandler("checkLessonVideoPopedom", [s](const RecordedRequest& r) {
        const DemoLesson* l = s.RecordedLesson(U32(r.Param("lid")));
        if (!l) return Error(1, "没有这节课。");
        Json::Value v;
        v["error"] = 0;
        v["lId"] = std::to_string(l->lid);
        v["path"] = l->path;
        v["title"] = l->title;
        v["popedom"] = 1;
        return Reply::Json(Write(v));
    });
    // A lesson file's playback: its teacher and its students may play it.
    web.SetActionHandler("checkVideoPopedom", [s](const RecordedRequest& r) {
        const uint32_t uid = U32(r.Param("uid"));
        const uint32_t lid = U32(r.Param("lid"));
        int popedom = 0;
        // Looks at live and recorded lessons alike. Unlike in checkPopedom, an empty student list
        // leaves the teacher alone with access.
        for (const auto& l : s.lessons) {
            if (l.lid != lid) continue;
            if (l.teacher == uid) popedom = 1;
            for (uint32_t st : l.students)
                if (st == uid) popedom = 1;
        }
        Json::Value v;
        v["error"] = 0;
        v["popedom"] = popedom;
        return Reply::Json(Write(v));
    });
    web.SetActionHandler("getServerConfig", [s](const RecordedRequest&) {
        Json::Value v;
        v["error"] = 0;
        v["id"] = std::to_string(s.domainId);
        v["domainSeverIP"] = s.domainServer;
        // One FTP server fills all four roles, with the same demo login for each.
        for (const char* k : {"ftpIP", "videoFtpIP", "shareFtpIP", "imageFtpIP"}) v[k] = s.ftpServer;
        for (const char* k : {"ftpUser", "videoFtpUser", "shareFtpUser", "imageFtpUser"}) v[k] = "demo";
        for (const char* k : {"ftpPsw", "videoFtpPsw", "shareFtpPsw", "imageFtpPsw"}) v[k] = "demo";
        return Reply::Json(Write(v));
    });
    // Pages and fixtures with the service's own address and the lesson list
    // filled in.
    const std::string lessons = LessonList(s);
    std::error_code ec;
    // With ec given, a missing pages folder yields no entries instead of an exception. Subfolders
    // are not entered.
    for (const auto& e : std::filesystem::directory_iterator(dir + "/pages", ec)) {
        if (!e.is_regular_file()) continue;
        bool ok = false;
        const std::string body = ReadFile(e.path().string(), &ok);
        if (!ok) continue;
        Reply r;
        // The base is filled in first, so a "{{base}}" inside a lesson title would stay as
        // written.
        r.body = Replace(Replace(body, "{{base}}", base), "{{lessons}}", lessons);
        const std::string ext = e.path().extension().string();
        r.contentType = ext == ".html" ? "text/html; charset=utf-8"
                        : ext == ".css" ? "text/css; charset=utf-8"
                        : ext == ".js"  ? "text/javascript; charset=utf-8"
                                        : "application/octet-stream";
        web.SetPath("/demo/" + e.path().filename().string(), r);
    }
    bool ok = false;
    const std::string res = ReadFile(dir + "/fixtures/resource_config.json", &ok);
    // Without this fixture the action is simply not set here, and no error is reported.
    if (ok) web.SetAction("resource_config", Reply::Json(Replace(res, "{{base}}", base)));
    web.SetFixtureDir(dir + "/fixtures");
}

}  // namespace fakeweb
