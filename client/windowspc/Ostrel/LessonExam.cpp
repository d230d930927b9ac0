/*
 * Turns an exam text into question records, grades answer sheets into them and writes the results
 * out as text or JSON. The questions are the shared state: parsing creates them, grading adds to
 * their counters and answer lists, and the two writers read what has gathered there. Grading never
 * clears anything, so ResetAnswers has to run before the same questions are used for a fresh
 * round. Ranking is kept apart, and the result text lists the sheets in the order it is handed
 * them.
 */
#include "LessonExam.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "HttpJsonReader.h"

namespace {

// Parser messages are dropped (the null last argument), so callers learn only whether the text
// parsed.
bool ParseJson(const std::string& text, Json::Value* out) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), out, nullptr);
}

// Keeps the low eight bits, so 257 becomes 1 rather than being capped at 255.
uint8_t Byte(const Json::Value& v) { return static_cast<uint8_t>(JsonToUInt(v) & 0xFF); }

// Options (or answer positions) that have a letter and a pick counter.
size_t CountedOptions(const ExamQuestion& q) { return std::min<size_t>(q.byCount, q.anPicks.size()); }

// The answer is a bit mask and must equal byAnswer exactly. With byAnswer 5 (A and C), a sheet
// with 5 is right and one with 1 is wrong, yet the latter still raises the counter of A: picks are
// counted whether or not the answer is right.
bool GradeChoice(ExamQuestion& q, const Json::Value& answer) {
    const uint8_t picked = Byte(answer);
    for (size_t b = 0; b < 8; ++b)
        if (picked & (1u << b)) ++q.anPicks[b];
    return picked == q.byAnswer;
}

// The sheet must bring exactly byCount texts, each a byte-for-byte match. Comparison stops at the
// first mismatch, so for "a", "b", "c" answered by "a", "x", "c" only the first counter goes up. A
// question without texts is never answered right.
bool GradeTexts(ExamQuestion& q, const Json::Value& answer) {
    if (q.byCount == 0 || !answer.isArray() || answer.size() != q.byCount) return false;
    const size_t n = std::min({CountedOptions(q), q.ppszAnswers.size()});
    for (size_t i = 0; i < n; ++i) {
        const Json::Value& a = answer[static_cast<Json::ArrayIndex>(i)];
        if (!a.isString() || a.asString() != q.ppszAnswers[i]) return false;
        ++q.anPicks[i];
    }
    return true;
}

// Tries the sheet's own position first, which hits at once when the sheet keeps the question
// order, and otherwise searches by id. Null means the id is unknown. The pointer goes into the
// vector, so it must not outlive a change of the vector's size.
ExamQuestion* FindQuestion(std::vector<ExamQuestion>& questions, size_t position, int32_t id) {
    if (position < questions.size() && questions[position].nId == id) return &questions[position];
    for (ExamQuestion& q : questions)
        if (q.nId == id) return &q;
    return nullptr;
}

void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// For short numeric fields only: output beyond 63 bytes is cut off. Text of free length, such as a
// nickname, must be added with += instead.
void Append(std::string& out, const char* format, ...) {
    char buf[64];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, which can exceed the buffer,
    // hence the cap.
    if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

void ExamQuestion::ResetAnswers() {
    nRight = 0;
    nWrong = 0;
    anPicks.fill(0);
    pAnswers.clear();
}

namespace lessonexam {

// The length counts bytes, which lets the JSON contain ';' itself. "2;[];Quiz" gives the JSON "[]"
// and the display text "Quiz"; a text that ends with the JSON gives an empty display text. Either
// output may be null, and neither is written on failure.
bool SplitExamQuestionsText(const std::string& text, std::string* json, std::string* display) {
    const size_t semi = text.find(';');
    if (semi == std::string::npos) return false;
    const std::string number = text.substr(0, semi);
    // strtoll sets errno only on overflow and never clears it, so an old value would look like a
    // failure.
    errno = 0;
    const long long length = std::strtoll(number.c_str(), nullptr, 10);
    if (errno != 0 || length <= 0) return false;
    const size_t start = semi + 1;
    // Compared by subtraction, because start + length could overflow with a huge length; start is
    // at most text.size(), so the difference cannot wrap.
    if (static_cast<unsigned long long>(length) > text.size() - start) return false;
    const size_t end = start + static_cast<size_t>(length);
    if (json) *json = text.substr(start, static_cast<size_t>(length));
    // The display text follows the JSON's own ';'.
    if (display) *display = end < text.size() ? text.substr(end + 1) : std::string();
    return true;
}

// JSON that parses but is no array counts as success with an empty list. On a parse failure
// *questions keeps its old content.
bool ParseExamQuestions(const std::string& json, std::vector<ExamQuestion>* questions) {
    Json::Value root;
    if (!ParseJson(json, &root)) return false;
    std::vector<ExamQuestion> out;
    if (root.isArray()) {
        for (const Json::Value& e : root) {
            ExamQuestion q;
            q.nId = JsonToInt(JsonMember(e, "id"));
            q.byType = Byte(JsonMember(e, "t"));
            q.byScore = Byte(JsonMember(e, "f"));
            q.byCount = Byte(JsonMember(e, "n"));
            if (q.IsChoice()) {
                q.byAnswer = Byte(JsonMember(e, "a"));
            } else {
                const Json::Value& as = JsonMember(e, "as");
                if (as.isArray()) {
                    // An entry that is no string still takes its place as an empty text, so later
                    // answers keep their positions.
                    for (const Json::Value& t : as) q.ppszAnswers.push_back(t.isString() ? t.asString() : std::string());
                }
                // The number of texts really present replaces the "n" read above, since GradeTexts
                // demands that many answers.
                q.byCount = static_cast<uint8_t>(std::min<size_t>(q.ppszAnswers.size(), 255));
            }
            out.push_back(std::move(q));
        }
    }
    if (questions) *questions = std::move(out);
    return true;
}

// Entries whose id matches no question are skipped and count neither as right nor as wrong.
int GradeExamAnswers(std::vector<ExamQuestion>& questions, uint32_t uid, const std::string& answers) {
    Json::Value root;
    if (!ParseJson(answers, &root) || !root.isArray()) return 0;
    int right = 0;
    for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
        const Json::Value& e = root[i];
        ExamQuestion* q = FindQuestion(questions, i, JsonToInt(JsonMember(e, "id")));
        if (!q) continue;
        const Json::Value& a = JsonMember(e, "a");
        const bool ok = q->IsChoice() ? GradeChoice(*q, a) : GradeTexts(*q, a);
        if (ok) {
            // Right answers go in at the front, so the newest comes first; wrong ones keep their
            // order of arrival. If 7 is right, 8 wrong and 9 right, the list reads 9, 7, 8.
            q->pAnswers.emplace_front(uid, a);
            ++q->nRight;
            ++right;
        } else {
            q->pAnswers.emplace_back(uid, a);
            ++q->nWrong;
        }
    }
    return right;
}

// Two sheets equal in both fields rank neither way, which std::sort requires of its comparison.
bool RanksBefore(const ExamAnswer& a, const ExamAnswer& b) {
    if (a.usScore != b.usScore) return a.usScore > b.usScore;
    return a.usValue < b.usValue;
}

// Works byte by byte, which UTF-8 allows: ',' and ';' never occur inside a multi-byte character.
// Each one replaced grows from one byte to three. '|' may stay, as "|;;|" cannot form without its
// semicolons.
std::string ResultSafeName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == ',')
            out += "\xEF\xBC\x8C";  // U+FF0C
        else if (c == ';')
            out += "\xEF\xBC\x9B";  // U+FF1B
        else
            out += c;
    }
    return out;
}

uint32_t ExamTotalPoints(const std::vector<ExamQuestion>& questions) {
    uint32_t sum = 0;
    for (const ExamQuestion& q : questions) sum += q.byScore;
    return sum;
}

// A choice question with id 12, type 1, four options and mask 5, answered right three times and
// wrong once, may read "12,1,AC,3,1,3,1,4,0": the letters, right, wrong, then the picks of A to D.
// A text question leaves the letters empty but keeps their comma. The pointers in `listed` must
// not be null.
std::string ExamResultText(const std::vector<ExamQuestion>& questions,
                           const std::vector<const ExamAnswer*>& listed, int32_t keepLimit) {
    std::string out;
    for (size_t i = 0; i < questions.size(); ++i) {
        const ExamQuestion& q = questions[i];
        if (i) out += ';';
        std::string letters;
        if (q.IsChoice()) {
            for (size_t b = 0; b < CountedOptions(q); ++b)
                if (q.byAnswer & (1u << b)) letters += static_cast<char>('A' + b);
        }
        Append(out, "%u,%d,", static_cast<uint32_t>(q.nId), q.byType);
        out += letters;
        Append(out, ",%u,%u", static_cast<uint32_t>(q.nRight), static_cast<uint32_t>(q.nWrong));
        // Only the counted options have a counter.
        for (size_t b = 0; b < CountedOptions(q); ++b) Append(out, ",%u", q.anPicks[b]);
    }
    out += "|;;|";
    for (size_t i = 0; i < listed.size(); ++i) {
        const ExamAnswer& a = *listed[i];
        if (i) out += ';';
        Append(out, "%u,", a.unUid);
        out += ResultSafeName(a.pszName);
        // Passing sRight through uint16_t makes a negative value print as its 16-bit form, -1 as
        // 65535.
        Append(out, ",%u,%u,%u", static_cast<uint32_t>(static_cast<uint16_t>(a.sRight)), a.usValue, a.usScore);
    }
    Append(out, "|;;|%u|;;|%d", ExamTotalPoints(questions), keepLimit);
    return out;
}

std::string ExamAnswersJson(const ExamQuestion& question, const std::map<uint32_t, std::string>& names) {
    // Created as an array so that a question without answers gives "[]" and not "null".
    Json::Value list(Json::arrayValue);
    for (const auto& [uid, answer] : question.pAnswers) {
        Json::Value o(Json::objectValue);
        o["id"] = uid;
        const auto it = names.find(uid);
        if (it != names.end()) o["name"] = it->second;
        o["a"] = answer;
        list.append(std::move(o));
    }
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, list);
}

}  // namespace lessonexam
