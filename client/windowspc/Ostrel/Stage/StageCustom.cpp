/*
 * Decides which custom messages a stage accepts and from whom, and decodes their payloads.
 * CustomSubType reduces the first parameter to a subtype, FindCustomRule looks up type, subtype
 * and stage in one table, and CustomSenderAllowed checks a sender class against the known ids. The
 * payload parsers take raw bytes with a length, never read past it and convert GBK text to UTF-8.
 * Small helpers for remembered keys, gain limits, version comparison and role or line kinds
 * complete it; only RecentKeys holds state.
 */
#include "StageCustom.h"

#include <cctype>
#include <cstring>
#include <iterator>

#include "KRPlatform.h"
#include "KRTermCmdIFace.h"

namespace {

constexpr auto T = CustomSender::Teacher;
constexpr auto Any = CustomSender::Anyone;

// One table for every kind: the quiz, desktop and board handling rely on
// it and do not check the sender again.
constexpr CustomRule kRules[] = {
    {CUSTOM_MSG_LESSON_BEGIN, -1, T, kCustomOnBoth},
    {CUSTOM_MSG_LESSON_END, -1, T, kCustomOnBoth},
    {CUSTOM_MSG_PLAY_SOUND, -1, T, kCustomOnBoth},
    {CUSTOM_MSG_SET_MIC_GAIN, -1, T, kCustomOnBoth},
    {CUSTOM_MSG_VERSION_CONTROL, -1, T, kCustomOnBoth},
    {CUSTOM_MSG_ALLOW_ASK, -1, T, kCustomOnBoth},
    {CUSTOM_MSG_STUDENT_ASK, -1, Any, kCustomOnBoth},
    {CUSTOM_MSG_AV_LINK_INVITE, 1, T, kCustomOnStudent},
    {CUSTOM_MSG_AV_LINK_INVITE, 2, CustomSender::InvitedStudent, kCustomOnTeacher},
    {CUSTOM_MSG_AV_LINK_INVITE, 3, CustomSender::InvitedStudent, kCustomOnTeacher},
    {CUSTOM_MSG_AV_LINK_INVITE, 4, CustomSender::InvitedStudent, kCustomOnTeacher},
    {CUSTOM_MSG_TEACHER_ANSWER_BEGIN, -1, T, kCustomOnBoth},
    {CUSTOM_MSG_TEACHER_ANSWER_END, -1, T, kCustomOnBoth},
    {CUSTOM_MSG_IGNORE_ASK, -1, T, kCustomOnBoth},
    {CUSTOM_MSG_BLACKBROAD_CLEAR, -1, T, kCustomOnBoth},
    {CUSTOM_MSG_STUDENT_LIST, -1, T, kCustomOnStudent},
    {CUSTOM_MSG_EXAM, 1, T, kCustomOnBoth},
    {CUSTOM_MSG_EXAM, 2, T, kCustomOnBoth},
    {CUSTOM_MSG_EXAM, 3, Any, kCustomOnTeacher},
    {CUSTOM_MSG_EXAM, 4, Any, kCustomOnTeacher},
    {CUSTOM_MSG_EXAM, 5, T, kCustomOnBoth},
    {CUSTOM_MSG_EXAM, 6, T, kCustomOnBoth},
    {CUSTOM_MSG_EXAM, 7, T, kCustomOnBoth},
    {CUSTOM_MSG_SWTICH_SERVER_OK, -1, CustomSender::InvitedOrAnswered, kCustomOnTeacher},
    {CUSTOM_MSG_SHARE_DOC_CHANGED, -1, Any, kCustomOnBoth},
    {CUSTOM_MSG_BULLETIN_CHANGED, -1, T, kCustomOnBoth},
    {CUSTOM_MSG_SCREEN_CONTORL, 1, T, kCustomOnStudent},
    {CUSTOM_MSG_SCREEN_CONTORL, 4, T, kCustomOnStudent},
    {CUSTOM_MSG_SCREEN_CONTORL, 2, CustomSender::AnsweredStudent, kCustomOnTeacher},
    {CUSTOM_MSG_SCREEN_CONTORL, 3, CustomSender::AnsweredStudent, kCustomOnTeacher},
    {CUSTOM_MSG_SCREEN_CONTORL, 4, CustomSender::AnsweredStudent, kCustomOnTeacher},
    {CUSTOM_MSG_REMOTE_MESSAGE, -1, T, kCustomOnStudent},
    {CUSTOM_MSG_OFFICEVIEW_START, -1, T, kCustomOnStudent},
    {CUSTOM_MSG_OFFICEVIEW_DRAW, -1, T, kCustomOnStudent},
    {CUSTOM_MSG_OFFICEVIEW_TOOLS, -1, T, kCustomOnStudent},
    {CUSTOM_MSG_OFFICEVIEW_CHANGE, -1, T, kCustomOnStudent},
    {CUSTOM_MSG_OFFICEVIEW_EVENT, -1, T, kCustomOnStudent},
    {0x2017, -1, T, kCustomOnStudent},
    {CUSTOM_MSG_OFFICEDELETE, -1, T, kCustomOnStudent},
    {CUSTOM_MSG_OFFICEVIEW_PAGE_IN, -1, T, kCustomOnStudent},
    {CUSTOM_MSG_OFFICEVIEW_PAGE_OUT, -1, T, kCustomOnStudent},
    {CUSTOM_MSG_VIDEO_TAPE_START, -1, T, kCustomOnStudent},
    {CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM, -1, T, kCustomOnStudent},
    {CUSTOM_MSG_OFFICEVIEW_UPLOADED, -1, T, kCustomOnStudent},
};

}  // namespace

// Returns -1 for kinds without subtypes, matching the -1 rows of the table. An invite value above
// 0xFF becomes 0, which has no row, whereas the other two kinds keep only the low byte: 0x0103
// counts as 3 for an exam but as 0 for an invite.
int CustomSubType(uint16_t type, uint32_t param1) {
    switch (type) {
        case CUSTOM_MSG_AV_LINK_INVITE:
            return static_cast<int>(param1 > 0xFF ? 0 : param1);
        case CUSTOM_MSG_SCREEN_CONTORL:
        case CUSTOM_MSG_EXAM:
            return static_cast<int>(param1 & 0xFF);
        default:
            return -1;
    }
}

// The stage is part of the match: subtype 4 of CUSTOM_MSG_SCREEN_CONTORL has a teacher row for the
// student stage and an answered-student row for the teacher stage. The result points into the
// static table and must not be freed; null means that no rule admits the message on this stage.
const CustomRule* FindCustomRule(uint16_t type, uint32_t param1, bool teacherStage) {
    const int sub = CustomSubType(type, param1);
    const uint8_t stage = teacherStage ? kCustomOnTeacher : kCustomOnStudent;
    for (const CustomRule& r : kRules)
        if (r.type == type && r.sub == sub && (r.stages & stage)) return &r;
    return nullptr;
}

bool CustomSenderAllowed(CustomSender who, uint32_t source, const CustomSenders& known) {
    // Comes before the zero test, so rules open to anyone accept even a source of 0.
    if (who == CustomSender::Anyone) return true;
    // No one is "the teacher" or "the invited student" while that is unknown.
    if (source == 0) return false;
    switch (who) {
        case CustomSender::Teacher:
            return source == known.teacher;
        case CustomSender::InvitedStudent:
            return source == known.invited;
        case CustomSender::InvitedOrAnswered:
            return source == known.invited || source == known.answered;
        case CustomSender::AnsweredStudent:
            return source == known.answered;
        default:
            return false;
    }
}

// Tolerates text without a terminator: it then ends with the payload. With length 5 and offset 1
// at most 4 bytes are read; an offset at or past the end gives an empty string.
std::string PayloadText(const uint8_t* data, uint32_t length, uint32_t offset) {
    if (!data || offset >= length) return {};
    const auto* start = reinterpret_cast<const char*>(data + offset);
    const size_t n = strnlen(start, length - offset);
    return krplat::GbkToUtf8(std::string(start, n));
}

// Layout: a status byte, the name and the question, each text ended by a zero byte. For status,
// "Li", 0, "Hi", 0 the length is 7, nameLen is 2 and qStart is 4. Both terminators are required,
// and out is written only after they have been found, so a failed parse leaves it unchanged.
bool ParseLinkPayload(const uint8_t* data, uint32_t length, LinkPayload* out) {
    if (!data || length < 1) return false;
    const auto* bytes = reinterpret_cast<const char*>(data);
    const void* nameEnd = std::memchr(bytes + 1, 0, length - 1);
    if (!nameEnd) return false;
    const size_t nameLen = static_cast<const char*>(nameEnd) - (bytes + 1);
    const size_t qStart = 1 + nameLen + 1;
    // qStart equals length when the name's terminator is the last byte; there is then no question
    // field, and the payload is refused. An empty question still needs its own zero byte.
    const void* qEnd = qStart < length ? std::memchr(bytes + qStart, 0, length - qStart) : nullptr;
    if (!qEnd) return false;
    out->status = data[0];
    out->nickName = krplat::GbkToUtf8(std::string(bytes + 1, nameLen));
    out->question = krplat::GbkToUtf8(std::string(bytes + qStart, static_cast<const char*>(qEnd) - (bytes + qStart)));
    return true;
}

// Stricter than PayloadText: the terminator must lie inside the payload. A lone zero byte is valid
// and gives an empty text.
bool ExamPayloadText(const uint8_t* data, uint32_t length, std::string* out) {
    if (!data || length == 0) return false;
    const auto* bytes = reinterpret_cast<const char*>(data);
    const void* end = std::memchr(bytes, 0, length);
    if (!end) return false;
    *out = krplat::GbkToUtf8(std::string(bytes, static_cast<const char*>(end) - bytes));
    return true;
}

// Layout: a 16-bit little-endian size n, a name field of n bytes holding a zero-terminated name,
// then the answer. With bytes 5, 0, "Ann", 0, 0, "B" the name is "Ann" and the answer starts at
// offset 7.
bool ParseExamAnswerPayload(const uint8_t* data, uint32_t length, ExamAnswerPayload* out) {
    if (!data || length < 2) return false;
    const uint32_t n = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
    // n is at most 65535, so n + 2 cannot overflow, and past this check length - 2 - n cannot wrap
    // below zero.
    if (n + 2 > length) return false;
    const auto* name = reinterpret_cast<const char*>(data + 2);
    const void* nameEnd = std::memchr(name, 0, n);
    // The name must end within its own n bytes; n = 0 therefore fails too.
    if (!nameEnd) return false;
    const auto* answer = name + n;
    // Unlike the name, the answer may lack a terminator, and it is empty when the name field fills
    // the payload.
    const size_t answerLen = strnlen(answer, length - 2 - n);
    out->name = krplat::GbkToUtf8(std::string(name, static_cast<const char*>(nameEnd) - name));
    out->answer = krplat::GbkToUtf8(std::string(answer, answerLen));
    return true;
}

// Builds the layout ParseLinkPayload reads. A zero byte inside name would shift the fields, and
// one inside text would cut it short when parsed.
std::string LinkPayloadBytes(uint8_t kind, const std::string& name, const std::string& text) {
    std::string out(1, static_cast<char>(kind));
    out += krplat::Utf8ToGbk(name);
    out.push_back('\0');
    out += krplat::Utf8ToGbk(text);
    out.push_back('\0');
    return out;
}

// Skips the first byte of the payload; a payload of one byte or less gives an empty name.
std::string AnswerEndName(const uint8_t* data, uint32_t length) { return PayloadText(data, length, 1); }

// Scans only the first m_count slots, as those behind them hold no remembered key.
bool RecentKeys::IsRememberedKey(uint32_t key) const {
    for (int i = 0; i < m_count; ++i)
        if (m_keys[i] == key) return true;
    return false;
}

// Keys are kept oldest first. When the array is full the oldest is dropped and the rest move down
// one slot; memmove is needed because the ranges overlap. A key already present is stored again
// and takes another slot, so callers that want it once test IsRememberedKey first.
void RecentKeys::RememberKey(uint32_t key) {
    if (m_count == static_cast<int>(std::size(m_keys))) {
        std::memmove(m_keys, m_keys + 1, sizeof(m_keys) - sizeof(m_keys[0]));
        --m_count;
    }
    m_keys[m_count++] = key;
}

// Limits to 1..32 before narrowing; a plain cast would turn 256 into 0.
uint8_t ClampMicGainStep(uint32_t value) {
    if (value < 1) return 1;
    if (value > 32) return 32;
    return static_cast<uint8_t>(value);
}

// Compares byte by byte without regard to case. The cast to unsigned char matters because tolower
// is undefined for negative values, which bytes above 127 become where char is signed.
bool SameVersionText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Returns string literals, so the caller neither frees nor copies them; a role outside 1..4 gets
// the fallback name.
const char* RoomRoleName(int role) {
    switch (role) {
        case 1:
            return "老师";
        case 2:
            return "编导";
        case 3:
            return "1号评论员";
        case 4:
            return "2号评论员";
        default:
            return "未知操作者";
    }
}

// The chat line kind of a member's message by the member's kind.
uint8_t LineKindOfMember(uint8_t kind) {
    // Several member kinds share a line kind: 1, 7 and 8 give 2, while 4, 5 and 10 give 3. Kinds
    // with no case, such as 0, 3 and 9, give 6.
    switch (kind) {
        case 1:
        case 7:
        case 8:
            return 2;
        case 2:
            return 5;
        case 4:
        case 5:
        case 10:
            return 3;
        case 6:
        case 11:
            return 4;
        default:
            return 6;
    }
}
