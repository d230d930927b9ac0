#pragma once
// Custom peer messages without a window: who may send each kind and which
// stage acts on it, and the bounded readers of their payloads. The message
// server stamps only the sender's user id, so every receiver checks it here.
// Free of Qt.

#include <cstdint>
#include <string>

// Who may send a kind of custom message.
enum class CustomSender : uint8_t {
    Anyone,
    Teacher,            // the lesson's teacher member
    InvitedStudent,     // the student the teacher's stage last invited
    InvitedOrAnswered,  // that student, or the student being answered
    AnsweredStudent,    // the student being answered
};

enum : uint8_t { kCustomOnTeacher = 1, kCustomOnStudent = 2, kCustomOnBoth = 3 };

struct CustomRule {
    uint16_t type;
    int sub;  // the sub-type this row is for, -1 any
    CustomSender sender;
    uint8_t stages;  // kCustomOn*
};

// The sub-type a kind is told apart by (-1 for kinds without one).
int CustomSubType(uint16_t type, uint32_t param1);
// The row for a message on a teacher's or a student's stage; null when that
// stage does not act on it (an unknown kind or sub-type, or the other role's).
const CustomRule* FindCustomRule(uint16_t type, uint32_t param1, bool teacherStage);

struct CustomSenders {
    uint32_t teacher = 0;
    uint32_t invited = 0;
    uint32_t answered = 0;
};
bool CustomSenderAllowed(CustomSender who, uint32_t source, const CustomSenders& known);

// A text of a payload: the bytes from `offset` up to the first zero or the
// end, GBK on the wire, returned in UTF-8. Empty for a null or short payload.
std::string PayloadText(const uint8_t* data, uint32_t length, uint32_t offset = 0);

// The answer link's payload: status byte, nickname, zero, question, zero.
struct LinkPayload {
    uint8_t status = 0;
    std::string nickName;  // UTF-8
    std::string question;  // UTF-8
};
// False when the payload is empty or the name or the question has no zero
// within the length.
bool ParseLinkPayload(const uint8_t* data, uint32_t length, LinkPayload* out);
// The student's name of an answer's end: from the second byte; empty when
// there is none.
std::string AnswerEndName(const uint8_t* data, uint32_t length);

// A quiz record's text (sub-codes 1, 2, 3 and 5): the bytes up to the first
// zero, which must lie within the length; false (nothing set) otherwise.
bool ExamPayloadText(const uint8_t* data, uint32_t length, std::string* out);
// A student's quiz answer (sub-code 4): 16-bit length n (little-endian), n
// bytes holding the name up to its zero, then the answer up to a zero or
// the length. False when n + 2 passes the length or the name has no zero
// within its n bytes. Texts in UTF-8.
struct ExamAnswerPayload {
    std::string name;
    std::string answer;
};
bool ParseExamAnswerPayload(const uint8_t* data, uint32_t length, ExamAnswerPayload* out);
// The answer link's payload from UTF-8 texts, in GBK: kind, name, zero,
// text, zero.
std::string LinkPayloadBytes(uint8_t kind, const std::string& name, const std::string& text);

// The keys of the last four board annotations accepted, oldest first.
class RecentKeys {
public:
    bool IsRememberedKey(uint32_t key) const;
    void RememberKey(uint32_t key);

private:
    uint32_t m_keys[4] = {};
    int m_count = 0;
};

// The gain step a peer may set: 1 to 32.
uint8_t ClampMicGainStep(uint32_t value);
// Version texts are compared without regard to letter case.
bool SameVersionText(const std::string& a, const std::string& b);
// The room role's name by number ("未知操作者" for any other).
const char* RoomRoleName(int role);
// The chat line kind of a member's message by the member's kind.
uint8_t LineKindOfMember(uint8_t kind);
