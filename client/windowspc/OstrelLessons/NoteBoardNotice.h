#pragma once
// The board's one room message, CUSTOM_MSG_BLACKBROAD_CLEAR: the page with
// this key was stored (or stored again), so every student stores the
// picture it shows.

#include <cstdint>

// Sends it to the room from `srcUid` through the terminal; false without one.
bool SendBoardClearNotice(uint32_t srcUid, uint32_t roomId, int32_t key);
