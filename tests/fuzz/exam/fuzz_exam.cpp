// Arbitrary exam texts through the teacher's split and parse, and arbitrary
// answer sheets graded against a fixed exam and against the fuzzed one, then
// ranked into the result and listed as JSON. The counters must agree with
// the stored answers whatever arrives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "VentrelInfoEducation.h"

namespace {

// Choice, multiple choice with twelve options, texts, and a question of no texts.
const char* const kExam =
    R"([{"id":1,"t":0,"f":3,"n":4,"a":2},{"id":2,"t":1,"f":5,"n":12,"a":129},)"
    R"({"id":3,"t":3,"f":2,"as":["a","北京","c","d","e","f","g","h","i"]},{"id":4,"t":4,"f":1,"as":[]}])";

class FuzzLesson : public CVentrelInfoEducation {
public:
    FuzzLesson() {
        record.sceneGuest.unUid = 1;
        SetGuestLoginInfo(&record);
        SetLoginUserType(MEMBER_KIND_TEACHER);
    }
    // Opens the exam without the web service.
    void Open() {
        FreeExamAnswers();
        m_pExamAnswers = std::make_unique<std::vector<std::unique_ptr<ExamAnswer>>>();
        m_mapExamNames = std::make_unique<std::map<uint32_t, std::string>>();
        m_bExamClosed = 0;
    }
    void Check() const {
        for (const ExamQuestion& q : GetExamQuestions()) {
            if (static_cast<size_t>(q.nRight) + static_cast<size_t>(q.nWrong) != q.pAnswers.size()) __builtin_trap();
            for (uint32_t p : q.anPicks)
                if (p > q.pAnswers.size()) __builtin_trap();
        }
    }
    void Grade(const std::string& answers) {
        Open();
        for (uint16_t i = 0; i < 12; ++i)
            AddExamAnswer(100 + i, "n,;|;;|" + std::to_string(i), i, static_cast<uint16_t>(i * 37 % 5), 100, answers);
        Check();
        BuildExamResult();
        std::string json;
        for (int i = 0; i < static_cast<int>(GetExamQuestions().size()); ++i) GetExamAnswersJson(i, &json);
    }
    int ShowMsgBox(const std::string&, const std::string&, unsigned) override { return 1; }

protected:
    void ServerSendPeerMessage(uint8_t, uint32_t, uint16_t, uint32_t, uint32_t, const std::string&) override {}

private:
    MemberRecord record;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzLesson* lesson = new FuzzLesson;
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Before the first NUL: an exam text for the split; after it: answers.
    const size_t cut = input.find('\0');
    const std::string text = input.substr(0, cut);
    const std::string answers = cut == std::string::npos ? input : input.substr(cut + 1);

    lesson->FreeExamState();
    lesson->SendExamQuestions(text);
    if (!lesson->GetExamQuestions().empty()) lesson->Grade(answers);

    const std::string fixed(kExam);
    lesson->FreeExamState();
    lesson->SendExamQuestions(std::to_string(fixed.size()) + ";" + fixed + ";");
    if (lesson->GetExamQuestions().size() != 4) __builtin_trap();
    lesson->Grade(answers);
    return 0;
}
