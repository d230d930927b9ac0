// What the quiz, the asks and the bulletin put on the wire, read at the fake
// message server: parameters, destination and payload bytes (GBK).
#include <gtest/gtest.h>

#include "ExamWireKit.h"
#include "FakeWeb.h"
#include "KRByteOrder.h"
#include "KRPlatform.h"
#include "KRTestGui.h"
#include "VentrelInfoEducation.h"

namespace {

// Plays a lesson object against a local web fixture and reads back what arrives at the message
// server. The first test runs a quiz and a bulletin as the teacher, switches the same object to
// the student's side, and then compares the messages one by one in sending order. The second hands
// a ready web reply to the result handler and checks the one room message that follows.
constexpr uint32_t kTeacher = 60, kStudent = 61, kRoom = 44;

// The closing zero is part of the payload, so "乙" gives three bytes, and a row whose payload is ""
// means no bytes at all.
std::string Gbz(const std::string& utf8) {
    std::string s = krplat::Utf8ToGbk(utf8);
    s.push_back('\0');
    return s;
}

class Lesson : public CVentrelInfoEducation {
public:
    int ShowMsgBox(const std::string&, const std::string&, unsigned) override { return 1; }
};

TEST(ExamWire, EverySubCodeAtTheServer) {
    krtest::GuiApp();
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
    fakeweb::FakeWeb web;  // the fixtures answer setExamStatus and allowAsk
    const int port = web.AddListener();
    ASSERT_GT(port, 0);
    CHttpJsonReader reader(("127.0.0.1:" + std::to_string(port)).c_str());
    ExamWire wire;
    ASSERT_TRUE(wire.Start(171, kTeacher, kRoom));

    MemberRecord record;
    record.sceneGuest.unUid = kTeacher;
    record.sceneGuest.bLogined = 1;
    record.SetNickName("学生,甲");
    Lesson info;
    info.SetHttpJsonReader(&reader);
    info.SetGuestLoginInfo(&record);
    info.SetLoginUserType(MEMBER_KIND_TEACHER);
    info.SetRoomId(kRoom);
    info.SetLessonId(kRoom);
    info.AddMember(kStudent, "老师", 0);  // element 0 stands for the teacher here

    const std::string exam = R"([{"id":1,"t":0,"f":4,"n":4,"a":2},{"id":2,"t":3,"f":6,"as":["对"]}])";
    const std::string answers = R"([{"id":1,"a":2},{"id":2,"a":["对"]}])";
    // The length in front counts UTF-8 bytes of the JSON, not characters; the title follows the
    // second semicolon.
    info.SendExamQuestions(std::to_string(exam.size()) + ";" + exam + ";第1题");
    ASSERT_TRUE(info.StartExam());
    info.SendExamCommand(77);
    info.AddExamAnswer(kStudent, "乙", 2, 1000, 1000, answers);
    ASSERT_EQ(info.BuildExamResult(), 1);
    info.EndExam();
    info.SendBulletinToRoom("今天的公告");
    // The student's side, to element 0.
    info.SetLoginUserType(MEMBER_KIND_STUDENT);
    info.SendExamReply(5);
    info.SendExamAnswer(9, 1000, 1000, answers.c_str());
    info.SendTextToTeacher("请问");

    const std::string name = Gbz("学生,甲");
    // An answer sheet is the name's length in two little-endian bytes, the name, then the answers.
    // The length includes the closing zero: "学生,甲" is 7 bytes in GBK, so the sheet starts with 8,
    // 0.
    std::string sheet(2, '\0');
    krbo::PutLe16(reinterpret_cast<uint8_t*>(sheet.data()), static_cast<uint16_t>(name.size()));
    sheet += name + Gbz(answers);
    // Rows stand in the order of the calls above. Where p1 is packed, the low 16 bits hold the sub
    // code and the high 16 a value: SendExamAnswer(9, ...) gives 9 and 4. Room messages have kind
    // 2, those to element 0 kind 1.
    const struct {
        uint8_t kind;
        uint16_t type;
        uint32_t p1, p2, dst;
        std::string payload;
    } want[] = {
        {2, 0x2008, 1, 2, kRoom, Gbz("第1题")},
        {2, 0x2008, 2, 2, kRoom, Gbz(exam)},
        {2, 0x2008, 6, 77, kRoom, ""},
        {2, 0x2008, (2u << 16) + 5, (10u << 16) | 1, kRoom, Gbz("1,0,B,1,0,0,1,0,0;2,3,,1,0,1|;;|61,乙,2,2,1000|;;|10|;;|0")},
        {2, 0x2008, 7, 0, kRoom, ""},
        {2, 0x200B, 0, 0, kRoom, Gbz("今天的公告")},
        {1, 0x2008, 3, 5, kStudent, name},
        {1, 0x2008, (9u << 16) + 4, (1000u << 16) | 1000, kStudent, sheet},
        {1, 0x2001, kTeacher, 0, kStudent, Gbz("请问")},
    };
    for (const auto& w : want) {
        WireCustom got;
        // A missing message ends the test here, as the rows after it would be compared with the
        // wrong messages.
        ASSERT_TRUE(wire.Next(&got)) << std::hex << w.type << " " << w.p1;
        EXPECT_EQ(got.kind, w.kind) << w.p1;
        EXPECT_EQ(got.type, w.type) << w.p1;
        EXPECT_EQ(got.p1, w.p1);
        EXPECT_EQ(got.p2, w.p2) << w.p1;
        EXPECT_EQ(got.src, kTeacher);
        EXPECT_EQ(got.dst, w.dst) << w.p1;
        EXPECT_EQ(got.payload, w.payload) << w.p1;
    }
}

TEST(ExamWire, AllowAskReachesTheRoom) {
    // Covered with the queue in test_exam.cpp; here only its bytes.
    krtest::GuiApp();
    ExamWire wire;
    ASSERT_TRUE(wire.Start(172, kTeacher, kRoom));
    struct Open : Lesson {
        using CVentrelInfoEducation::OnAllowAskResult;
    } info;
    MemberRecord record;
    record.sceneGuest.unUid = kTeacher;
    info.SetGuestLoginInfo(&record);
    info.SetRoomId(kRoom);
    // Unlike in the test above, lesson and room differ, so p1 is seen to be the lesson and dst the
    // room.
    info.SetLessonId(88);
    JsonReaderParam r;
    r.byFlags = JRP_SUCCEEDED | JRP_PARSE_JSON;
    r.jsonValue["error"] = 0;
    r.jsonValue["allowAsk"] = 1;
    info.OnAllowAskResult(&r);
    WireCustom got;
    ASSERT_TRUE(wire.Next(&got));
    EXPECT_EQ(got.kind, 2);
    EXPECT_EQ(got.type, 0x2000);
    EXPECT_EQ(got.p1, 88u);
    EXPECT_EQ(got.p2, 1u);
    EXPECT_EQ(got.dst, kRoom);
    EXPECT_TRUE(got.payload.empty());
}

}  // namespace
