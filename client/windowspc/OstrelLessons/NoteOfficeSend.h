#pragma once
// The terminal side of the document-view sender, kept apart because the
// terminal's and the lesson object's headers cannot share a source file.

#include <cstdint>

struct OfficeWireMessage;

// Hands the message to the terminal for the room (destination kind 2);
// false without a terminal.
bool SendCustomToRoom(uint32_t srcUid, uint32_t roomId, const OfficeWireMessage& m);

// Tells the message server that a document's pages are all present
// (request 96), or asks for the document as a stream (request 99). False
// without a terminal.
bool AskServerOffice(bool stream, uint64_t docId);
