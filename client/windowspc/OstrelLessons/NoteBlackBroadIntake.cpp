// The board's intake of room messages: who may send what, checked before the
// board or its document view acts.
#include "KRLog.h"
#include "KRTermMsgRecord.h"
#include "KRWndMessages.h"
#include "NoteBlackBroad.h"
#include "VentrelInfoEducation.h"

namespace {
constexpr const char* kLog = "CNoteBlackBroad";
}

// Teacher and own ids are looked up again for each record, so a change of teacher counts from the
// next message on. If g_pVentrel is null or not a CVentrelInfoEducation, the cast gives null and
// both ids stay 0. The overload below then sees no teacher: it refuses a clear and takes a tape
// start only with parameter 0.
CNoteBlackBroad::Intake CNoteBlackBroad::TakeRoomMessage(const CustomMsgRecord& r) {
    uint32_t teacher = 0, own = 0;
    if (auto* lesson = dynamic_cast<CVentrelInfoEducation*>(g_pVentrel)) {
        if (const CRoomMember* t = lesson->GetTeacherMember()) teacher = t->unUid;
        own = lesson->GetLoginUserUid();
    }
    return TakeRoomMessage(r, teacher, own);
}

CNoteBlackBroad::Intake CNoteBlackBroad::TakeRoomMessage(const CustomMsgRecord& r, uint32_t teacherUid,
                                                         uint32_t ownUid) {
    const HWND self = GetSafeHwnd();
    // The zero test matters: while no teacher is known teacherUid is 0, and without the test a
    // record whose source id is 0 would match it and pass as the teacher's.
    const bool fromTeacher = teacherUid != 0 && r.unSrcUid == teacherUid;
    if (r.shCustomType == CUSTOM_MSG_BLACKBROAD_CLEAR) {
        if (!fromTeacher) {
            KRLOG(kLog, 1, "board clear from %u refused (teacher %u)\n", r.unSrcUid, teacherUid);
            return Intake::Refused;
        }
        krgui::SendMessage(self, WM_NOTE_TEACHER_CLEAR, r.unParam1, 0);
        return Intake::Taken;
    }
    // Parameter 0 is taken from anyone and 1 only from the teacher, while 2 is refused even from
    // the teacher.
    if (r.shCustomType == CUSTOM_MSG_VIDEO_TAPE_START) {
        // A student's own desktop tape sends 0 too, which only brings the
        // display area forward; 1 (the teaching area again) is the teacher's.
        if (r.unParam1 > 1 || (!fromTeacher && r.unParam1 != 0)) {
            KRLOG(kLog, 1, "video tape start %u from %u refused (teacher %u)\n", r.unParam1, r.unSrcUid, teacherUid);
            return Intake::Refused;
        }
        krgui::SendMessage(self, WM_NOTE_TAPE_START, r.unParam1, 0);
        return Intake::Taken;
    }
    OfficeRoomMessage m;
    // Only a Taken result goes on to the dispatch below; the other three return before m is read.
    switch (DecodeOfficeMessage(r.unSrcUid, r.shCustomType, r.unParam1, r.unParam2, r.unDataLen, r.pData, teacherUid,
                                ownUid, &m)) {
        case OfficeDecodeResult::NotOffice:
            return Intake::NotBoard;
        case OfficeDecodeResult::Ignored:
            KRLOG(kLog, 0, "document message 0x%x from %u ignored\n", r.shCustomType, r.unSrcUid);
            return Intake::Ignored;
        case OfficeDecodeResult::Refused:
            KRLOG(kLog, 1, "document message 0x%x from %u refused\n", r.shCustomType, r.unSrcUid);
            return Intake::Refused;
        case OfficeDecodeResult::Taken:
            break;
    }
    // The copies live for the call.
    switch (m.type) {
        case CUSTOM_MSG_OFFICEVIEW_START:
            krgui::SendMessage(self, WM_NOTE_OFFICE_START, reinterpret_cast<WPARAM>(&m.sync), 0);
            break;
        case CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM:
            krgui::SendMessage(self, WM_NOTE_OFFICE_SYNC, reinterpret_cast<WPARAM>(&m.sync), 0);
            break;
        case CUSTOM_MSG_OFFICEVIEW_DRAW:
            // The point count travels with the pointer. A receiver must go by the count, since
            // data() of an empty vector may be null.
            krgui::SendMessage(self, WM_NOTE_OFFICE_DRAW, m.points.size(), reinterpret_cast<LPARAM>(m.points.data()));
            break;
        case CUSTOM_MSG_OFFICEVIEW_TOOLS:
            krgui::SendMessage(self, WM_NOTE_OFFICE_TOOLS, m.param1, m.param2);
            break;
        case CUSTOM_MSG_OFFICEVIEW_CHANGE:
            krgui::SendMessage(self, WM_NOTE_OFFICE_CHANGE, m.param1, m.param2);
            break;
        case CUSTOM_MSG_OFFICEVIEW_EVENT:
            // The cast through int32_t keeps the sign where LPARAM is 64 bits wide: 0xFFFFFFFF
            // arrives as -1, not as 4294967295.
            krgui::SendMessage(self, WM_NOTE_OFFICE_EVENT, m.param1, static_cast<LPARAM>(static_cast<int32_t>(m.param2)));
            break;
        case CUSTOM_MSG_OFFICEDELETE:
            // The two halves of the id fill both parameters here. The page messages below also
            // carry param1, so they pass the id by address instead.
            krgui::SendMessage(self, WM_NOTE_OFFICE_DELETE, m.id.High, m.id.Low);
            break;
        case CUSTOM_MSG_OFFICEVIEW_PAGE_IN:
            krgui::SendMessage(self, WM_NOTE_PAGE_IN, reinterpret_cast<WPARAM>(&m.id), m.param1);
            break;
        case CUSTOM_MSG_OFFICEVIEW_PAGE_OUT:
            krgui::SendMessage(self, WM_NOTE_PAGE_OUT, reinterpret_cast<WPARAM>(&m.id), m.param1);
            break;
        case CUSTOM_MSG_OFFICEVIEW_UPLOADED:
            krgui::SendMessage(self, WM_NOTE_OFFICE_UPLOADED, reinterpret_cast<WPARAM>(&m.id), 0);
            break;
        // A type the decoder takes but this switch does not list sends nothing and is still
        // reported as Taken, so a new document message needs a case here as well.
        default:
            break;
    }
    return Intake::Taken;
}
