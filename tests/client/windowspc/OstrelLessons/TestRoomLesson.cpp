/*
 * Keeps one lesson object and its login record as file statics and points g_pVentrel at the
 * lesson, so tests change it through plain functions. InstallTestLesson has to come first: the
 * state, answer and box functions use g_lesson unchecked, while SetTestLessonNames does nothing
 * without a lesson.
 */
#include "TestRoomLesson.h"

#include <memory>

#include "InfoBaseKit.h"

namespace {
class NamedVentrel : public TestVentrel {
public:
    void SetTitle(const char* title) { m_pszTitle = title; }
};
MemberRecord g_record;
std::unique_ptr<NamedVentrel> g_lesson;
}  // namespace

void InstallTestLesson(uint32_t uid, uint8_t type, uint32_t roomId) {
    g_record = MemberRecord{};
    g_record.sceneGuest.unUid = uid;
    g_record.sceneGuest.byType = type;
    g_lesson = std::make_unique<NamedVentrel>();
    g_lesson->SetGuestLoginInfo(&g_record);
    g_lesson->SetRoomId(roomId);
    g_pVentrel = g_lesson.get();
}

void RemoveTestLesson() {
    // Cleared first, so that the global does not outlive the object it points at.
    g_pVentrel = nullptr;
    g_lesson.reset();
}

void SetTestLessonNames(const std::string& title, const std::string& nick) {
    if (!g_lesson) return;
    g_lesson->SetLessonTitle(title);
    g_record.pszNickName = nick;
}

void SetTestLessonState(bool inClass, uint8_t sendMode) {
    g_lesson->SetRoomStatus(inClass ? 2 : 1);
    g_lesson->SetTeacherSendMode(sendMode);
}

void SetTestBoxAnswer(int answer) {
    g_lesson->answer = answer;
}

std::vector<std::string> TestBoxesShown() {
    std::vector<std::string> out;
    for (const ShownBox& b : g_lesson->boxes) out.push_back(b.caption + "|" + b.text);
    return out;
}
