// The lesson object's quiz, asks and remote-control status against the fake
// web service; the custom messages are recorded as the object hands them to
// the terminal (their bytes at the server: test_exam_wire.cpp).
#include <cstring>

#include "InfoBaseKit.h"
#include "KRPlatform.h"
#include "VentrelInfoEducation.h"
#include "WebTestKit.h"

namespace {

// The tests call the lesson object and watch its three outlets: requests at the fake web server,
// messages collected in sent and boxes collected in boxes. ExamTest logs in teacher 1001 with
// course 7 and with lesson and room 88; tests about students switch the user type on the way. An
// exam is first loaded and then started, and only after that are answer sheets graded and ranked.
// The object works on a reader and a user record that the fixture lends it, so it has to be
// destroyed before them.
struct PeerMsg {
    uint8_t kind;
    uint32_t dst;
    uint16_t type;
    uint32_t p1, p2;
    std::string payload;
};

class ExamLesson : public CVentrelInfoEducation {
public:
    // Answers 1 at once instead of opening a modal box, which would block the test. The arguments
    // are kept for checking.
    int ShowMsgBox(const std::string& text, const std::string& caption, unsigned type) override {
        boxes.push_back({text, caption, type});
        return 1;
    }
    std::vector<ShownBox> boxes;
    std::vector<PeerMsg> sent;

protected:
    void ServerSendPeerMessage(uint8_t kind, uint32_t dst, uint16_t type, uint32_t p1, uint32_t p2,
                               const std::string& payload) override {
        // The payload is copied with its closing NUL, so it can be compared after the call has
        // returned, using Gbz for the expected bytes.
        sent.push_back({kind, dst, type, p1, p2, payload});
    }
};

constexpr const char* kDigest = "e10adc3949ba59abbe56e057f20f883e";
const std::string kApi = "/pc/index.php?a=";

// Message texts travel as GBK with a NUL that counts as part of the payload. "公告" becomes four
// bytes plus the NUL, five in all.
std::string Gbz(const std::string& utf8) {
    std::string s = krplat::Utf8ToGbk(utf8);
    s.push_back('\0');
    return s;
}

// Four questions: one choice (B), one multiple choice (A and C), one of two
// texts, and one text question without texts.
const char* const kExam =
    R"([{"id":11,"t":0,"f":10,"n":4,"a":2},{"id":12,"t":1,"f":10,"n":4,"a":5},)"
    R"({"id":13,"t":3,"f":10,"n":9,"as":["Paris","北京"]},{"id":14,"t":3,"f":10,"as":[]}])";

// The leading number counts bytes of the JSON, not characters, so "北京" adds six in UTF-8. For the
// JSON "[]" and the display text "d" the result is "2;[];d".
std::string ExamText(const std::string& json, const std::string& display) {
    return std::to_string(json.size()) + ";" + json + ";" + display;
}

class ExamTest : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only, so this one has to
        // stop by itself before it uses a server that may not be there.
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        KRTimingProfile t = KRGetTiming();
        t.infoWebTakeMs = 20;
        KRSetTiming(t);
        // Results of queued web requests are posted to this window handle, so they end up in the
        // recording window.
        g_hMainWnd = mainWnd.GetSafeHwnd();
        reader = std::make_unique<CHttpJsonReader>(server.c_str());
        info = std::make_unique<ExamLesson>();
        // The reader and the record are passed as pointers. The record is filled in afterwards,
        // and the object sees those values through its pointer.
        info->SetHttpJsonReader(reader.get());
        info->SetGuestLoginInfo(&record);
        record.sceneGuest.unUid = 1001;
        record.sceneGuest.bLogined = 1;
        record.SetPswDigest(kDigest);
        record.SetNickName("王老师");
        info->SetLoginUserType(MEMBER_KIND_TEACHER);
        info->SetCourseId(7);
        info->SetLessonId(88);
        info->SetRoomId(88);
        // The teacher must also be in the member list, because a student's messages take their
        // destination from there.
        info->AddMember(1001, "王老师", 0);
    }
    void TearDown() override {
        // The order matters: the lesson object goes while its reader and record still exist.
        // Messages still queued are then delivered to the recording window, and what it collected
        // is dropped before the handle is cleared.
        info.reset();
        krtest::ProcessQueued();
        mainWnd.seen.clear();
        g_hMainWnd = 0;
        WebTest::TearDown();
    }
    // Gives an empty string when nothing was requested, so a comparison fails cleanly instead of
    // reading the back of an empty list.
    std::string LastTarget() const {
        const auto r = web.Requests();
        return r.empty() ? std::string() : r.back().target;
    }
    // Loads the exam without starting it. The object keeps only the JSON part; the display text
    // goes out in the message.
    void LoadExam(const std::string& json) {
        info->SendExamQuestions(ExamText(json, "display"));
        ASSERT_EQ(info->GetExamText(), json);
    }
    // Starting the exam also sends messages; they are cleared so that a test sees only what its
    // own calls send.
    void Open(const std::string& json = kExam) {
        LoadExam(json);
        ASSERT_TRUE(info->StartExam());
        info->sent.clear();
    }
    // The reference points into the object's current question list, so it must not be kept across
    // a new load or the end of the exam.
    const ExamQuestion& Q(size_t i) { return info->GetExamQuestions()[i]; }

    RecordingWnd mainWnd;
    MemberRecord record;
    std::unique_ptr<CHttpJsonReader> reader;
    std::unique_ptr<ExamLesson> info;
};

TEST_F(ExamTest, GradingTable) {
    // Choice answers are bit masks with A as the lowest bit: 2 is B, and 5 is A and C. For text
    // questions a pick counts a text that matched, so "Paris" right and "beijing" wrong gives {1,
    // 0, 0, 0}.
    const struct {
        const char* answers;
        int question;  // the one that changes; -1 none
        int right, wrong;
        std::array<uint32_t, 4> picks;
    } cases[] = {
        {R"([{"id":11,"a":2}])", 0, 1, 0, {0, 1, 0, 0}},
        // Two bits where one is right: wrong, and both picks count.
        {R"([{"id":11,"a":3}])", 0, 0, 1, {1, 1, 0, 0}},
        {R"([{"id":11,"a":"2"}])", 0, 1, 0, {0, 1, 0, 0}},
        {R"([{"id":11,"a":true}])", 0, 0, 1, {0, 0, 0, 0}},
        {R"([{"id":12,"a":5}])", 1, 1, 0, {1, 0, 1, 0}},
        {R"([{"id":12,"a":4}])", 1, 0, 1, {0, 0, 1, 0}},
        {R"([{"id":13,"a":["Paris","北京"]}])", 2, 1, 0, {1, 1, 0, 0}},
        // Picks up to the first difference; exact and case-sensitive.
        {R"([{"id":13,"a":["Paris","beijing"]}])", 2, 0, 1, {1, 0, 0, 0}},
        {R"([{"id":13,"a":["paris","北京"]}])", 2, 0, 1, {0, 0, 0, 0}},
        {R"([{"id":13,"a":["Paris"]}])", 2, 0, 1, {0, 0, 0, 0}},
        {R"([{"id":13,"a":["Paris","北京","x"]}])", 2, 0, 1, {0, 0, 0, 0}},
        {R"([{"id":13,"a":"Paris"}])", 2, 0, 1, {0, 0, 0, 0}},
        // A question without texts is never answered right.
        {R"([{"id":14,"a":[]}])", 3, 0, 1, {0, 0, 0, 0}},
        {R"([{"id":99,"a":2}])", -1, 0, 0, {}},
        {R"(not json)", -1, 0, 0, {}},
        {R"({"id":11,"a":2})", -1, 0, 0, {}},
        {R"([7,null,{"a":2}])", -1, 0, 0, {}},
    };
    for (const auto& c : cases) {
        // Loading the exam again resets counts, picks and stored answers, so each row starts from
        // zero.
        Open();
        info->AddExamAnswer(2001, "甲", 1, 100, 400, c.answers);
        // The sheet counts as received even when its text is not JSON or names no known question;
        // only the grading finds nothing in it.
        EXPECT_EQ(info->GetExamAnswerCount(), 1) << c.answers;
        for (int i = 0; i < 4; ++i) {
            const ExamQuestion& q = Q(static_cast<size_t>(i));
            // With -1 no index matches, so such a row expects zeros on all four questions.
            const bool mine = i == c.question;
            EXPECT_EQ(q.nRight, mine ? c.right : 0) << c.answers << " q" << i;
            EXPECT_EQ(q.nWrong, mine ? c.wrong : 0) << c.answers << " q" << i;
            EXPECT_EQ(q.pAnswers.size(), mine ? 1u : 0u) << c.answers << " q" << i;
            for (size_t b = 0; b < 4; ++b)
                EXPECT_EQ(q.anPicks[b], mine ? c.picks[b] : 0u) << c.answers << " q" << i << " pick " << b;
        }
    }
    // An element found by its id when its position holds another question;
    // right answers go to the front of the list.
    Open();
    // For question 11 the right answer is 2. Sheet 1 is wrong, sheet 2 right and sheet 3 wrong, so
    // the list reads 2, 1, 3: right ones enter at the front and wrong ones at the back.
    info->AddExamAnswer(1, "a", 1, 0, 400, R"([{"id":11,"a":1}])");
    info->AddExamAnswer(2, "b", 2, 0, 400, R"([{"id":12,"a":5},{"id":11,"a":2}])");
    info->AddExamAnswer(3, "c", 3, 0, 400, R"([{"id":11,"a":8}])");
    std::string json;
    ASSERT_TRUE(info->GetExamAnswersJson(0, &json));
    Json::Value list;
    ASSERT_TRUE(reader->Parse(json.c_str(), list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"].asUInt(), 2u);
    EXPECT_EQ(list[1]["id"].asUInt(), 1u);
    EXPECT_EQ(list[2]["id"].asUInt(), 3u);
    // Sheet 2 lists question 12 first and 11 second, yet both are graded, because the id decides
    // and not the position.
    EXPECT_EQ(Q(1).nRight, 1);
    EXPECT_FALSE(info->GetExamAnswersJson(2, &json));  // nothing stored
    // Valid indexes are 0 to 3 for the four questions; 4 and -1 lie just outside and must be
    // refused.
    EXPECT_FALSE(info->GetExamAnswersJson(4, &json));
    EXPECT_FALSE(info->GetExamAnswersJson(-1, &json));
}

TEST_F(ExamTest, RankingAndTheResultText) {
    // Twelve options (eight counted) with A and H right; two texts; three
    // options where only the bits below the count have letters.
    Open(R"([{"id":1,"t":0,"f":3,"n":12,"a":129},{"id":2,"t":3,"f":2,"as":["x","y"]},)"
         R"({"id":3,"t":2,"f":5,"n":3,"a":12}])");
    // The name holds the result text's own separators, so without replacement it could pass for
    // additional fields and sections.
    const std::string forged = "甲,;|;;|0,9,9,9";
    info->AddExamAnswer(101, forged, 5, 900, 1000, R"([{"id":1,"a":129},{"id":2,"a":["x","y"]},{"id":3,"a":12}])");
    // This sheet and the next tie with one right answer and time 500. The smaller third argument
    // wins, so 103 with 2 comes before 102 with 3, the reverse of their arrival.
    info->AddExamAnswer(102, "乙", 3, 500, 1000, R"([{"id":1,"a":1},{"id":2,"a":["x","z"]},{"id":3,"a":12}])");
    info->AddExamAnswer(103, "丙", 2, 500, 1000, R"([{"id":1,"a":1},{"id":2,"a":["x","z"]},{"id":3,"a":12}])");
    // These nine sheets were faster, with 100, but have no right answer, so they rank below the
    // others: right answers count before time.
    for (uint32_t uid = 104; uid <= 112; ++uid)
        info->AddExamAnswer(uid, "s" + std::to_string(uid), static_cast<uint16_t>(uid - 100), 100, 1000, "[]");
    EXPECT_EQ(info->BuildExamResult(), 12);
    ASSERT_EQ(info->sent.size(), 1u);
    const PeerMsg& m = info->sent[0];
    EXPECT_EQ(m.kind, 2);
    EXPECT_EQ(m.dst, 88u);
    EXPECT_EQ(m.type, 0x2008);
    EXPECT_EQ(m.p1, (3u << 16) + 5);
    EXPECT_EQ(m.p2, (10u << 16) | 10);
    // For question 1 the mask 129 is 1 + 128, hence the letters AH. One sheet is right, two are
    // wrong, and then come eight pick counts, three for A and one for H. The empty sheets count as
    // neither right nor wrong. Question 3 has mask 12, C and D, but three options, so only C is
    // written. In the name, commas and semicolons become full-width, which keeps the section mark
    // "|;;|" from appearing inside it.
    std::string want =
        "1,0,AH,1,2,3,0,0,0,0,0,0,1;2,3,,1,2,3,1;3,2,C,3,0,0,0,3|;;|"
        "101,甲，；|；；|0，9，9，9,3,5,900;103,丙,1,2,500;102,乙,1,3,500";
    // The list stops at ten places: three sheets from above and seven here, 104 to 110. Sheets 111
    // and 112 are received but not listed.
    for (uint32_t uid = 104; uid <= 110; ++uid)
        want += ";" + std::to_string(uid) + ",s" + std::to_string(uid) + ",0," + std::to_string(uid - 100) + ",100";
    want += "|;;|10|;;|0";
    EXPECT_EQ(m.payload, Gbz(want));
    // Converting back without the closing NUL shows that no character was lost on the way through
    // GBK.
    EXPECT_EQ(krplat::GbkToUtf8(m.payload.substr(0, m.payload.size() - 1)), want);
    EXPECT_TRUE(info->IsExamResultBuilt());
    // Closed: later sheets are not taken.
    info->AddExamAnswer(113, "late", 1, 1000, 1000, "[]");
    EXPECT_EQ(info->GetExamAnswerCount(), 12);
}

TEST_F(ExamTest, ResultWithoutSheets) {
    LoadExam(kExam);
    EXPECT_EQ(info->BuildExamResult(), 0);  // not started: no list, no box
    EXPECT_TRUE(info->boxes.empty());
    ASSERT_TRUE(info->StartExam());
    EXPECT_FALSE(info->IsExamClosed());
    info->sent.clear();
    // The return value is 0 as before the start, but now the teacher gets a box and the exam is
    // closed.
    EXPECT_EQ(info->BuildExamResult(), 0);
    ASSERT_EQ(info->boxes.size(), 1u);
    EXPECT_EQ(info->boxes[0].text, "没有收到学员的答卷。");
    EXPECT_EQ(info->boxes[0].caption, "测验结果@10");
    EXPECT_EQ(info->boxes[0].type, 0x40000u);
    EXPECT_TRUE(info->IsExamClosed());
    // Closed and built are separate states: without sheets the exam ends, but no result exists and
    // none is sent.
    EXPECT_FALSE(info->IsExamResultBuilt());
    EXPECT_TRUE(info->sent.empty());
}

TEST_F(ExamTest, QuestionTextBounds) {
    const std::string json = R"([{"id":1,"t":0,"f":5,"n":4,"a":2},{"id":2,"t":0,"f":5,"n":2,"a":1}])";
    const std::string len = std::to_string(json.size());
    // The number in front must be a positive decimal that fits the text behind it. One byte more
    // than the JSON has is already refused, and so is a number too large for an integer.
    const struct {
        std::string text;
        bool sent;
        std::string display;
    } cases[] = {
        {ExamText(json, "第一题 A B"), true, "第一题 A B"},
        {len + ";" + json, true, ""},  // the JSON up to the very end
        {json, false, ""},
        {"0;" + json, false, ""},
        {"-5;" + json, false, ""},
        {"x;" + json, false, ""},
        {std::to_string(json.size() + 1) + ";" + json, false, ""},
        {"99999999999999999999999;" + json, false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        // Forgets the exam of the row before, so a null exam text afterwards shows that the
        // refused text stored nothing.
        info->FreeExamState();
        info->sent.clear();
        info->SendExamQuestions(c.text);
        ASSERT_EQ(info->sent.size(), c.sent ? 1u : 0u) << c.text;
        if (!c.sent) {
            EXPECT_EQ(info->GetExamText(), nullptr) << c.text;
            continue;
        }
        // For this message p1 is 1 and p2 the number of questions. The payload is the display text
        // alone, so the right answers do not leave the teacher before the start.
        EXPECT_EQ(info->sent[0].p1, 1u);
        EXPECT_EQ(info->sent[0].p2, 2u);
        EXPECT_EQ(info->sent[0].payload, Gbz(c.display));
        EXPECT_EQ(info->GetExamText(), json);
        ASSERT_EQ(info->GetExamQuestions().size(), 2u);
        EXPECT_EQ(Q(1).byCount, 2);
        EXPECT_EQ(Q(1).byAnswer, 1);
    }
    // A student sends nothing.
    info->SetLoginUserType(MEMBER_KIND_STUDENT);
    info->sent.clear();
    info->SendExamQuestions(ExamText(json, "d"));
    EXPECT_TRUE(info->sent.empty());
}

TEST_F(ExamTest, StartAndEndTellTheWebService) {
    LoadExam(kExam);
    info->sent.clear();
    // A refused status changes nothing.
    web.SetAction("setExamStatus", fakeweb::Reply::Json(R"({"error":3,"errInfo":"no"})"));
    // The web service is asked first. When it refuses, the exam stays closed and the room hears
    // nothing.
    EXPECT_FALSE(info->StartExam());
    EXPECT_TRUE(info->IsExamClosed());
    EXPECT_TRUE(info->sent.empty());
    web.SetAction("setExamStatus", fakeweb::Reply::Json(R"({"error":0})"));
    ASSERT_TRUE(info->StartExam());
    EXPECT_EQ(LastTarget(), kApi + "setExamStatus&cid=7&tid=1001&psw=" + kDigest + "&status=2");
    ASSERT_EQ(info->sent.size(), 1u);
    EXPECT_EQ(info->sent[0].p1, 2u);
    EXPECT_EQ(info->sent[0].p2, 4u);
    EXPECT_EQ(info->sent[0].payload, Gbz(kExam));  // the whole exam, answers too, once started
    // One sheet is stored so that the two EndExam calls below can show whether it is kept or
    // dropped.
    info->AddExamAnswer(2001, "甲", 1, 100, 400, R"([{"id":11,"a":2}])");

    web.SetAction("setExamStatus", fakeweb::Reply::Json(R"({"error":3})"));
    // The service refuses the new status, so questions and sheets stay and the teacher can end the
    // exam again later.
    info->EndExam();
    EXPECT_EQ(info->GetExamAnswerCount(), 1);
    EXPECT_NE(info->GetExamText(), nullptr);
    web.SetAction("setExamStatus", fakeweb::Reply::Json(R"({"error":0})"));
    info->sent.clear();
    // This time the status is accepted: the room is told with p1 7 and no payload, and then text,
    // questions and sheets are all dropped.
    info->EndExam();
    EXPECT_EQ(LastTarget(), kApi + "setExamStatus&cid=7&tid=1001&psw=" + kDigest + "&status=3");
    ASSERT_EQ(info->sent.size(), 1u);
    EXPECT_EQ(info->sent[0].p1, 7u);
    EXPECT_EQ(info->sent[0].p2, 0u);
    EXPECT_TRUE(info->sent[0].payload.empty());
    EXPECT_EQ(info->GetExamText(), nullptr);
    EXPECT_TRUE(info->GetExamQuestions().empty());
    EXPECT_EQ(info->GetExamAnswerCount(), 0);
    EXPECT_TRUE(info->IsExamClosed());
    // A student only forgets the exam.
    LoadExam(kExam);
    info->SetLoginUserType(MEMBER_KIND_STUDENT);
    // Clears the log so that the count below covers only the student's EndExam, which must not
    // contact the service.
    web.ClearRequests();
    info->EndExam();
    EXPECT_EQ(web.Count("setExamStatus"), 0);
    EXPECT_EQ(info->GetExamText(), nullptr);
}

TEST_F(ExamTest, CurrentExamOfThisCourseOnly) {
    // The start values are ones no reply contains, so a test can tell an untouched output from one
    // that was written.
    std::string q = "keep", a = "keep";
    int seconds = -1;
    web.SetAction("getCurrentExam", fakeweb::Reply::Json(R"({"error":0,"cid":"8","status":2,"jsonQ":"x"})"));
    // The reply is for course 8 while the object is in course 7, so the answer is 0 and none of
    // the outputs is touched.
    EXPECT_EQ(info->ReadCurrentExamFromWeb(&q, &a, &seconds), 0);
    EXPECT_EQ(LastTarget(), kApi + "getCurrentExam&cid=7");
    EXPECT_EQ(q, "keep");
    EXPECT_EQ(seconds, -1);
    web.SetAction("getCurrentExam", fakeweb::Reply::Json(
        R"({"error":0,"cid":"7","status":1,"startTime":"1000","currentTime":"1030","jsonQ":"[\"题\"]","jsonA":"no"})"));
    // The course number may come as text. The seconds are currentTime minus startTime, 1030 - 1000
    // = 30. The reply's jsonA is not handed out here; the output is emptied instead of keeping its
    // old value.
    EXPECT_EQ(info->ReadCurrentExamFromWeb(&q, &a, &seconds), 1);
    EXPECT_EQ(q, "[\"题\"]");
    EXPECT_EQ(a, "");
    EXPECT_EQ(seconds, 30);
    web.SetAction("getCurrentExam", fakeweb::Reply::Json(R"({"error":0,"cid":7,"status":"2","jsonQ":"q","jsonA":"[1]"})"));
    // Status 2 hands out the answers as well. Without the two times in the reply, seconds is set
    // to 0 and does not keep the earlier 30.
    EXPECT_EQ(info->ReadCurrentExamFromWeb(&q, &a, &seconds), 2);
    EXPECT_EQ(a, "[1]");
    EXPECT_EQ(seconds, 0);
}

TEST_F(ExamTest, AnswersJsonKeepsQuotesAndNames) {
    Open();
    // Quotes, a backslash and a comma would break JSON put together without escaping; the name has
    // to come back unchanged after parsing.
    const std::string name = "王\"小\\二\",";
    info->AddExamAnswer(2001, name, 1, 100, 400, R"([{"id":13,"a":["Pa\"ris","北京"]}])");
    info->AddExamAnswer(2002, "</script>", 2, 100, 400, R"([{"id":13,"a":["Paris","北京"]}])");
    std::string json = "prefix:";
    ASSERT_TRUE(info->GetExamAnswersJson(2, &json));
    ASSERT_EQ(json.rfind("prefix:", 0), 0u);  // appended
    Json::Value list;
    // Skips the seven characters of "prefix:", which the call must leave in place because it
    // appends to the string.
    ASSERT_TRUE(reader->Parse(json.c_str() + 7, list));
    ASSERT_EQ(list.size(), 2u);
    // Sheet 2002 arrived second but is right, so it stands before 2001, whose text differs by a
    // quote.
    EXPECT_EQ(list[0]["id"].asUInt(), 2002u);
    EXPECT_EQ(list[0]["name"].asString(), "</script>");
    EXPECT_EQ(list[1]["name"].asString(), name);
    EXPECT_EQ(list[1]["a"][0].asString(), "Pa\"ris");
}

TEST_F(ExamTest, SheetsFromAStudent) {
    info->SetLoginUserType(MEMBER_KIND_STUDENT);
    record.sceneGuest.unUid = 2001;
    record.SetNickName("学生,甲");
    info->SendExamReply(9);
    info->SendExamAnswer(3, 250, 400, R"([{"id":13,"a":["北京"]}])");
    info->SendExamAnswer(3, 250, 0, "[]");       // no total
    info->SendExamAnswer(3, 250, 400, nullptr);  // no answers
    // Four calls give two messages: a sheet with a total time of 0 and one with null answers are
    // dropped.
    ASSERT_EQ(info->sent.size(), 2u);
    EXPECT_EQ(info->sent[0].kind, 1);
    EXPECT_EQ(info->sent[0].dst, 1001u);
    EXPECT_EQ(info->sent[0].p1, 3u);
    EXPECT_EQ(info->sent[0].p2, 9u);
    EXPECT_EQ(info->sent[0].payload, Gbz("学生,甲"));
    const std::string name = Gbz("学生,甲");
    // The name comes first with its length in two bytes, low byte first, and the length includes
    // the NUL. "学生,甲" has 7 bytes in GBK, so the bytes are 8 and 0, then the name, then the
    // answers with their own NUL.
    std::string want(1, static_cast<char>(name.size()));
    want += '\0';
    want += name + Gbz(R"([{"id":13,"a":["北京"]}])");
    // The sheet's first argument, 3, sits in the upper half of p1 above the message number 4. In
    // p2 the total of 400 is in the upper half and the used 250 in the lower.
    EXPECT_EQ(info->sent[1].p1, (3u << 16) + 4);
    EXPECT_EQ(info->sent[1].p2, (400u << 16) | 250);
    EXPECT_EQ(info->sent[1].payload, want);
    // Without a teacher member nothing goes.
    info->ClearMembers();
    info->sent.clear();
    info->SendExamReply(1);
    info->SendExamAnswer(1, 1, 1, "[]");
    info->SendTextToTeacher("?");
    EXPECT_TRUE(info->sent.empty());
}

TEST_F(ExamTest, AsksAreCached) {
    info->SetRoomStatus(3);
    // Asking needs an active teacher as well as a room in class; both are set up first, so that
    // the web's answer alone decides in the next checks.
    info->GetTeacherMember()->byStatusFlags |= CRoomMember::STATUS_ACTIVE;
    // No "allowAsk": 0 is cached and asking is not allowed, with one request.
    web.SetAction("allowAsk", fakeweb::Reply::Json(R"({"error":0})"));
    EXPECT_EQ(info->GetAllowAsk(false), 0);
    EXPECT_EQ(LastTarget(), kApi + "allowAsk&lid=88");
    EXPECT_FALSE(info->CanStudentAsk());
    // CanStudentAsk used the cached 0. A missing value is cached like a real one, so it does not
    // cause a new request each time.
    EXPECT_EQ(web.Count("allowAsk"), 1);
    web.SetAction("allowAsk", fakeweb::Reply::Json(R"({"error":0,"allowAsk":"1"})"));
    EXPECT_EQ(info->GetAllowAsk(true), 1);
    EXPECT_EQ(web.Count("allowAsk"), 2);
    EXPECT_TRUE(info->CanStudentAsk());
    EXPECT_EQ(web.Count("allowAsk"), 2);
    // A failed read keeps the cache.
    web.SetAction("allowAsk", fakeweb::Reply::Json(R"({"error":5})"));
    // Even a forced read falls back on the old value when the service reports an error.
    EXPECT_EQ(info->GetAllowAsk(true), 1);
    // Not in class, on demand, or the teacher away: no.
    info->SetRoomStatus(5);
    EXPECT_FALSE(info->CanStudentAsk());
    // Status 2 allows asking again, so the refusal that follows comes from the on-demand mode
    // alone. Each condition is broken by itself in this way.
    info->SetRoomStatus(2);
    info->SetOnDemandMode(true);
    EXPECT_FALSE(info->CanStudentAsk());
    info->SetOnDemandMode(false);
    // The complement is computed as an int, so it is cast back to the width of the flags before
    // the bit is cleared.
    info->GetTeacherMember()->byStatusFlags &= static_cast<uint8_t>(~CRoomMember::STATUS_ACTIVE);
    EXPECT_FALSE(info->CanStudentAsk());

    // The asking student: read once, again when forced.
    web.SetAction("getInAskUid", fakeweb::Reply::Json(R"({"error":0,"id":"31","userId":"1001"})"));
    EXPECT_EQ(info->GetStudentUidInAsking(false), 1001u);
    EXPECT_EQ(LastTarget(), kApi + "getInAskUid&lid=88");
    EXPECT_EQ(info->GetAskRecordId(), 31u);
    EXPECT_TRUE(info->IsLoginUserInAsking());
    web.SetAction("getInAskUid", fakeweb::Reply::Json(R"({"error":0,"id":"32"})"));
    // The service now names no user, but the unforced call still gives the cached 1001 without a
    // request. The forced one below reads again and gets 0.
    EXPECT_EQ(info->GetStudentUidInAsking(false), 1001u);
    EXPECT_EQ(web.Count("getInAskUid"), 1);
    EXPECT_EQ(info->GetStudentUidInAsking(true), 0u);
    EXPECT_EQ(web.Count("getInAskUid"), 2);
    EXPECT_FALSE(info->IsLoginUserInAsking());
}

TEST_F(ExamTest, AllowAskGoesThroughTheQueueToTheRoom) {
    web.SetAction("allowAsk", fakeweb::Reply::Json(R"({"error":0,"allowAsk":0})"));
    // The argument 7 must go out as allow=1, so the value is reduced to a flag before it is sent.
    info->SetAllowAskToWeb(7);
    // The request runs from a queue and the call returns before the reply is there, so the test
    // waits for the result message.
    ASSERT_TRUE(krtest::WaitFor([&] { return !mainWnd.Of(WM_WEB_ACCESS_RESULT).empty(); }));
    EXPECT_EQ(LastTarget(), kApi + "allowAsk&lid=88&allow=1&tid=1001&psw=" + kDigest);
    auto* req = static_cast<JsonReaderParam*>(mainWnd.Of(WM_WEB_ACCESS_RESULT)[0].owned.get());
    EXPECT_EQ(req->byFuncNum, 43);
    // Sets the cache to the opposite of the reply, so the 0 read afterwards can only come from
    // handling the result.
    info->SetAllowAskCache(1);
    // The handler takes ownership of what it is given, while the recording window still owns the
    // original; hence a copy.
    info->OnWebAccessResult(new JsonReaderParam(*req));
    EXPECT_EQ(info->GetAllowAsk(false), 0);
    ASSERT_EQ(info->sent.size(), 1u);
    EXPECT_EQ(info->sent[0].kind, 2);
    EXPECT_EQ(info->sent[0].type, 0x2000);
    EXPECT_EQ(info->sent[0].p1, 88u);
    EXPECT_EQ(info->sent[0].p2, 0u);
    EXPECT_TRUE(info->sent[0].payload.empty());
    // A refused one changes nothing.
    auto failed = std::make_unique<JsonReaderParam>(*req);
    // The same result with an error set: the room must not get a second message.
    failed->jsonValue["error"] = 2;
    info->OnWebAccessResult(failed.release());
    EXPECT_EQ(info->sent.size(), 1u);
    // A student's call sends nothing.
    info->SetLoginUserType(MEMBER_KIND_STUDENT);
    web.ClearRequests();
    info->SetAllowAskToWeb(1);
    // Lets anything still queued be delivered before counting, so that a late request would not be
    // missed.
    krtest::ProcessQueued();
    EXPECT_EQ(web.Count("allowAsk"), 0);
}

TEST_F(ExamTest, RemoteControlStatus) {
    const struct {
        const char* reply;
        int set;        // SetRemoteContorlStart (val 1)
        int32_t read;   // GetRemoteContorlStatusFromWeb
    } cases[] = {{"1", 1, 1}, {"2", 0, 2}, {"\"1\"", 1, 1}, {"null", 0, 3}, {R"({"error":0})", 0, 3}};
    for (const auto& c : cases) {
        web.SetAction("remoteContorlStatus", fakeweb::Reply::Json(c.reply));
        EXPECT_EQ(info->SetRemoteContorlStart(), c.set) << c.reply;
        EXPECT_EQ(LastTarget(), kApi + "remoteContorlStatus&roomid=88&val=1");
        EXPECT_EQ(info->GetRemoteContorlStatusFromWeb(), c.read) << c.reply;
        EXPECT_EQ(LastTarget(), kApi + "remoteContorlStatus&roomid=88");
    }
    web.SetAction("remoteContorlStatus", fakeweb::Reply::Json("2"));
    // Each call expects its own value back: 2 for the request and 3 for the end.
    EXPECT_EQ(info->SetRemoteContorlRequest(), 1);
    web.SetAction("remoteContorlStatus", fakeweb::Reply::Json("3"));
    EXPECT_EQ(info->SetRemoteContorlEnd(), 1);
    // This getter returns the state kept in the object, which the successful end has set to 3,
    // without asking the service.
    EXPECT_EQ(info->GetRemoteContorlStatus(), 3);
    // No answer at all: ended.
    web.SetAction("remoteContorlStatus", fakeweb::Reply::Json(""));
    EXPECT_EQ(info->GetRemoteContorlStatusFromWeb(), 3);
    // A student sends nothing.
    info->SetLoginUserType(MEMBER_KIND_STUDENT);
    web.ClearRequests();
    EXPECT_EQ(info->SetRemoteContorlStart(), 0);
    // The student's call returns 0 and sends no request, yet the state kept in the object moves
    // from 3 to 1.
    EXPECT_EQ(info->GetRemoteContorlStatus(), 1);
    EXPECT_EQ(web.Count("remoteContorlStatus"), 0);
}

TEST_F(ExamTest, QuestionsTextsAndBulletin) {
    EXPECT_EQ(info->SaveLessonQuestion(2001, 1, "为什么? a&b=c"), 1);
    auto r = web.Requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kApi + "lessonQuestion&lid=88&uid=2001&flag=1");
    // The question is form-encoded UTF-8 with lower-case hex digits and blanks as "+". Without
    // escaping, its "&" and "=" would split the text into separate fields.
    EXPECT_EQ(r.body, "question=%e4%b8%ba%e4%bb%80%e4%b9%88%3f+a%26b%3dc");
    // Without a question text there is no body to send, so the call becomes a GET.
    EXPECT_EQ(info->SaveLessonQuestion(2001, 2, nullptr), 1);
    EXPECT_EQ(web.Requests().back().method, "GET");
    EXPECT_EQ(info->SetLessonQuestionFlag(), 1);
    EXPECT_EQ(LastTarget(), kApi + "setLessonQuestionFlag&flag=3&lid=88&tid=1001&psw=" + kDigest);
    web.SetAction("lessonQuestion", fakeweb::Reply::Json(R"({"error":4})"));
    EXPECT_EQ(info->SaveLessonQuestion(2001, 1, "x"), 0);

    info->SendTextToTeacher("老师好");
    info->SendBulletinToRoom("公告");
    info->SendExamCommand(5);
    ASSERT_EQ(info->sent.size(), 3u);
    EXPECT_EQ(info->sent[0].kind, 1);
    EXPECT_EQ(info->sent[0].type, 0x2001);
    EXPECT_EQ(info->sent[0].p1, 1001u);
    EXPECT_EQ(info->sent[0].payload, Gbz("老师好"));
    EXPECT_EQ(info->sent[1].kind, 2);
    EXPECT_EQ(info->sent[1].type, 0x200B);
    EXPECT_EQ(info->sent[1].payload, Gbz("公告"));
    // Commands share the exam messages' numbering: p1 is 6 for a command, and p2 carries the
    // argument 5.
    EXPECT_EQ(info->sent[2].p1, 6u);
    EXPECT_EQ(info->sent[2].p2, 5u);
    info->SetLoginUserType(MEMBER_KIND_STUDENT);
    info->SendBulletinToRoom("x");
    info->SendExamCommand(1);
    // The count stays at three: bulletins and exam commands are the teacher's, so a student's
    // calls send nothing.
    EXPECT_EQ(info->sent.size(), 3u);
}

}  // namespace
