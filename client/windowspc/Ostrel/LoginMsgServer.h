#pragma once
// The log-on to the message server when a lesson opens: the terminal's
// log-on with the logged-in user's record, and the text of a refusal that
// the stage shows.

#include <cstdint>
#include <string>

struct MemberRecord;

// Logs `record`'s user on to room `roomId` through g_TermManger. `value` is
// passed on to the terminal (the room kind); `code` gets the terminal's
// result. TRUE when logged on (an unregistered user then gets his default
// nickname); FALSE with the code's text in `text`, or with an empty text
// when the room, the terminal or the record is missing.
bool LoginMsgServer(uint32_t roomId, MemberRecord* record, std::string* text, uint8_t value, int* code,
                    uint8_t force, int domainId);

// The text of a log-on result code other than 0.
std::string LoginMsgServerErrorText(int code);
