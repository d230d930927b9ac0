/*
 * Formats a printf-style text into a fixed buffer, cutting it at 1023 characters, strips trailing
 * newlines and prints it on standard error.
 */
#include "DepthCamLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace krdch {

void DebugOut(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    size_t n = strlen(line);
    while (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    fprintf(stderr, "%s\n", line);
}

}  // namespace krdch
