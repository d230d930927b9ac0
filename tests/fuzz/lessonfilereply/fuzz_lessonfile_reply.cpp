// The lesson-file service's reply stream, fed in pieces whose sizes come
// from the input itself.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "LessonFileReplyReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LessonFileReplyReader reader;
    size_t total = 0;
    const auto sink = [&](LessonFileReplyEvent&& ev) {
        total += ev.text.size();
        if (ev.pack) total += ev.pack->PackLen();
    };
    size_t at = 0;
    while (at < size) {
        // The first byte of each piece says how long it is.
        const size_t want = 1 + data[at] * 16u;
        ++at;
        const size_t n = want < size - at ? want : size - at;
        if (!reader.Feed(data + at, n, sink)) break;
        at += n;
    }
    return total == SIZE_MAX ? 1 : 0;
}
