#include "KRTermCmdIFace.h"

CKRTermCmdIFace::CKRTermCmdIFace(uint8_t roomKind) : m_byRoomType(roomKind) {}

CKRTermCmdIFace::~CKRTermCmdIFace() = default;

// Part of the interface, called by nothing in the program.
void CKRTermCmdIFace::OnEnterTestArea(uint32_t, uint32_t) {}
void CKRTermCmdIFace::OnLeaveTestArea(uint32_t, uint32_t) {}
void CKRTermCmdIFace::OnAssistantSet(uint32_t, uint32_t) {}
void CKRTermCmdIFace::OnAssistantCancel(uint32_t, uint32_t) {}
