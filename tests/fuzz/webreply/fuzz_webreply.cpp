// Arbitrary reply bodies through what the reader does with them: the
// byte-order mark and charset rule, the JSON parse, and every value
// conversion over the parsed tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "HttpJsonReader.h"

namespace {

void Walk(const Json::Value& v, int depth) {
    (void)JsonToUInt(v);
    (void)JsonToInt(v);
    (void)JsonToDouble(v);
    std::string s;
    JsonGetString(v, s, true);
    JsonGetString(v, s, false);
    if (v.isString()) {
        for (int form = 1; form <= 4; ++form) (void)ParseDateTime(s.c_str(), form);
    }
    if (depth > 64 || !(v.isArray() || v.isObject())) return;
    for (const auto& child : v) Walk(child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static CHttpJsonReader reader("127.0.0.1");
    // First byte: bit 0 puts a byte-order mark in front, bit 1 labels UTF-8.
    const uint8_t mode = data[0];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    if (mode & 1) body.insert(0, "\xEF\xBB\xBF");
    PrepareReplyText(body, (mode & 2) ? "application/json; charset=utf-8" : "application/json", true);
    Json::Value v;
    if (reader.Parse(body.c_str(), v)) Walk(v, 0);
    std::string out;
    Utf8ToAnsi(body.c_str(), out);
    return 0;
}
