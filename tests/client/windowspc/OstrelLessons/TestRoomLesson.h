#pragma once
// A lesson object as g_pVentrel for tests whose sources include the
// terminal's headers (which cannot stand beside the lesson object's).

#include <cstdint>
#include <string>
#include <vector>

// The logged-in user (uid, member kind) in a room.
void InstallTestLesson(uint32_t uid, uint8_t type, uint32_t roomId);
void RemoveTestLesson();
// The lesson's title and the logged-in user's nick name (after InstallTestLesson).
void SetTestLessonNames(const std::string& title, const std::string& nick);
// The lesson in class (room status 2) or not, and the teacher's send mode.
void SetTestLessonState(bool inClass, uint8_t sendMode);
// What the lesson's message boxes answer (6 yes, 7 no, 2 cancel, 0 not
// shown), and the boxes shown so far as "caption|text".
void SetTestBoxAnswer(int answer);
std::vector<std::string> TestBoxesShown();
