#include "TestRoomLesson.h"

#include <memory>

#include "InfoBaseKit.h"

namespace {
MemberRecord g_record;
std::unique_ptr<TestVentrel> g_lesson;
}  // namespace

void InstallTestLesson(uint32_t uid, uint8_t type, uint32_t roomId) {
    g_record = MemberRecord{};
    g_record.sceneGuest.unUid = uid;
    g_record.sceneGuest.byType = type;
    g_lesson = std::make_unique<TestVentrel>();
    g_lesson->SetGuestLoginInfo(&g_record);
    g_lesson->SetRoomId(roomId);
    g_pVentrel = g_lesson.get();
}

void RemoveTestLesson() {
    g_pVentrel = nullptr;
    g_lesson.reset();
}
