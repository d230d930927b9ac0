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
    g_pVentrel = nullptr;
    g_lesson.reset();
}

void SetTestLessonNames(const char* title, const char* nickName) {
    if (!g_lesson) return;
    g_lesson->SetTitle(title);
    g_record.pszNickName = nickName;
}
