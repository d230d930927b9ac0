#pragma once
// A quiz of the lesson: its questions, the grading of an answer sheet, the
// ranking of sheets and the result text the room receives. Plain data and
// functions, no window or network; texts are UTF-8.

#include <json/json.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct ExamQuestion {
    int32_t nId = 0;
    uint8_t byType = 0;   // 0 to 2: choice (a bit mask); 3 and above: answered by texts
    uint8_t byScore = 0;  // points
    uint8_t byCount = 0;  // options, or answer texts
    uint8_t byAnswer = 0;  // bit mask of the right options
    std::vector<std::string> ppszAnswers;  // the right texts of a text question
    int32_t nRight = 0;
    int32_t nWrong = 0;
    std::array<uint32_t, 8> anPicks{};
    // Every sheet's answer: right ones at the front, wrong ones at the back.
    std::deque<std::pair<uint32_t, Json::Value>> pAnswers;

    bool IsChoice() const { return byType <= 2; }
    void ResetAnswers();
};

// One answer sheet.
struct ExamAnswer {
    uint32_t unUid = 0;
    uint16_t usValue = 0;
    int16_t sRight = 0;
    uint16_t usScore = 0;  // hundredths of a point
    int16_t sTotal = 0;    // hundredths of a point
    std::string pszName;
};

namespace lessonexam {

// "<length>;<exam JSON of length bytes>;<display text>". False when the ';'
// is missing, the length is not above 0 or reaches past the end of the text.
bool SplitExamQuestionsText(const std::string& text, std::string* json, std::string* display);

// The questions of an exam JSON array; false when the text does not parse.
bool ParseExamQuestions(const std::string& json, std::vector<ExamQuestion>* questions);

// Grades a sheet's answer array into the questions' counters and answer
// lists; returns how many questions it answered right (0 when the text does
// not parse).
int GradeExamAnswers(std::vector<ExamQuestion>& questions, uint32_t uid, const std::string& answers);

// A ranks before B: a higher score, or an equal score and a smaller value.
bool RanksBefore(const ExamAnswer& a, const ExamAnswer& b);

// A nickname fit for the result text, whose readers split at ',' ';' and
// "|;;|": those separators become their full-width forms.
std::string ResultSafeName(const std::string& name);

// Sum of the questions' points.
uint32_t ExamTotalPoints(const std::vector<ExamQuestion>& questions);

// The result text: per question its counters, then the listed sheets, then
// the total points and the keep limit.
std::string ExamResultText(const std::vector<ExamQuestion>& questions,
                           const std::vector<const ExamAnswer*>& listed, int32_t keepLimit);

// The stored answers of a question as a JSON array of {"id","name","a"}
// ("name" only when known).
std::string ExamAnswersJson(const ExamQuestion& question, const std::map<uint32_t, std::string>& names);

}  // namespace lessonexam
