// Received media into the decoders: an AAC block walk and an H.264 decode,
// each into an output of a capacity the input chooses. Writing past the
// capacity lands in the guard bytes, which must stay untouched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KRAudioFdkAac.h"
#include "X264Decoder.h"

namespace {

const unsigned char kGuard = 0xA5;

void CheckGuard(const std::vector<unsigned char>& buf, size_t from) {
    for (size_t i = from; i < buf.size(); ++i) {
        if (buf[i] != kGuard) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CKRAudioFdkAac* aac = [] {
        auto* c = new CKRAudioFdkAac();
        c->Open(2, 16, 44100, 16384, 1);
        return c;
    }();
    static CX264_Decoder* h264 = [] {
        auto* d = new CX264_Decoder();
        d->Open(64, 48, 0, 0);
        return d;
    }();
    if (size < 3) return 0;
    const int cap = (data[1] << 8 | data[2]) * 4;
    std::vector<unsigned char> out(static_cast<size_t>(cap) + 256, kGuard);
    if (data[0] & 1) {
        int len = 0;
        aac->Decode(data + 3, static_cast<int>(size - 3), out.data(), &len, cap);
        if (len < 0 || len > cap) std::abort();
    } else {
        int w = 0, h = 0;
        int n = h264->Decode(data + 3, static_cast<int>(size - 3), out.data(), cap, &w, &h);
        if (n > cap) std::abort();
    }
    CheckGuard(out, static_cast<size_t>(cap));
    return 0;
}
