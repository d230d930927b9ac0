/*
 * Forwards document-view messages and server requests to the global terminal object, and reports
 * false when there is none.
 */
#include "NoteOfficeSend.h"

#include "KRTermCommand.h"
#include "NoteOfficeSync.h"

bool SendCustomToRoom(uint32_t srcUid, uint32_t roomId, const OfficeWireMessage& m) {
    CKRTermCommand* term = g_TermManger;
    if (!term) return false;
    // An empty payload goes out as a null pointer with length 0.
    term->IFace_SendCustomMessage(srcUid, 2, roomId, m.type, m.param1, m.param2,
                                  static_cast<uint32_t>(m.payload.size()), m.payload.empty() ? nullptr : m.payload.data());
    return true;
}

bool AskServerOffice(bool stream, uint64_t docId) {
    CKRTermCommand* term = g_TermManger;
    if (!term) return false;
    if (stream) term->AskServerOfficeStream(docId);
    else term->AskServerOfficeTestOk(docId);
    return true;
}
