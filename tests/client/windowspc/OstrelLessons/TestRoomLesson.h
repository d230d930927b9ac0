#pragma once
// A lesson object as g_pVentrel for tests whose sources include the
// terminal's headers (which cannot stand beside the lesson object's).

#include <cstdint>

// The logged-in user (uid, member kind) in a room.
void InstallTestLesson(uint32_t uid, uint8_t type, uint32_t roomId);
void RemoveTestLesson();
// The lesson title and the logged-in user's nickname (UTF-8).
void SetTestLessonNames(const char* title, const char* nickName);
