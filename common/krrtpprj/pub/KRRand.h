#pragma once
// The media transport's own 15-bit random numbers (0 to 32767), seeded once
// per process; the C library's global generator is left alone.

#include <cstdint>

uint32_t KRRand15();
