#pragma once
// The helper's diagnostic texts: one line each on standard error.

namespace krdch {
void DebugOut(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}
