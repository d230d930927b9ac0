/*
 * Defines the seat methods that dereference the member or panel, whose types the header only
 * forward-declares.
 */
#include "VentrelSeat.h"

#include "RoomMember.h"
#include "VideoStatic.h"

bool CVentrelSeat::IsMemberActive() const { return pMemberInfo && pMemberInfo->IsActive(); }

const char* CVentrelSeat::GetPanelCaption() const { return pStatic ? pStatic->GetMemberName() : nullptr; }

CVentrelSeat::~CVentrelSeat() {
    // Otherwise the panel could keep pointing at a destroyed seat.
    if (pStatic) pStatic->UnbindSeat(this);
}
