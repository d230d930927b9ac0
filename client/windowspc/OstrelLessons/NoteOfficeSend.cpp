/*
 * Checks an outgoing document-view message and passes it to the terminal for the current lesson's
 * room.
 */
#include "NoteOfficeSend.h"

#include "KRLog.h"
#include "NoteOfficeSync.h"
#include "VentrelInfoBase.h"

bool SendOfficeMessage(const OfficeWireMessage& m) {
    if (!IsOfficeMessageType(m.type)) return false;
    // A draw message needs 1 to kOfficeDrawMaxPoints points and a payload of exactly that many
    // points.
    if (m.type == CUSTOM_MSG_OFFICEVIEW_DRAW &&
        (m.param1 == 0 || m.param1 > kOfficeDrawMaxPoints || m.payload.size() != kOfficePointSize * m.param1)) {
        KRLOG("COfficeViewMsg", 6, "Draw Message Invalid, Points:%u, Length:%u\n", m.param1,
              static_cast<unsigned>(m.payload.size()));
        return false;
    }
    CVentrelInfoBase* lesson = g_pVentrel;
    if (!lesson || !SendCustomToRoom(lesson->GetLoginUserUid(), lesson->GetRoomId(), m)) {
        KRLOG("COfficeViewMsg", 6, "Send Office Message 0x%x Without Terminal Or Lesson\n", m.type);
        return false;
    }
    return true;
}

