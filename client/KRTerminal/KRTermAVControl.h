#pragma once
// A/V control codes of request 7 (and 8): the terminal sends them, the
// lesson information chooses them.
#include <cstdint>

enum : uint8_t { AV_CTRL_CLOSE_A = 1, AV_CTRL_OPEN_A = 2, AV_CTRL_CLOSE_V = 3, AV_CTRL_OPEN_V = 4 };
