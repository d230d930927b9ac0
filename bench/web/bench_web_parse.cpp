// Cost of reading web replies: the reader's Parse plus the value reads an
// action does, beside jsoncpp's CharReader alone on the same bodies (a
// lesson reply, a 50-entry resource list, a 1 MB member list).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "HttpJsonReader.h"

namespace {

std::string LessonReply() {
    return R"({"error":0,"lesson":{"id":101,"cid":"3001","title":"\u6570\u5b66\u7b2c\u4e00\u8bfe",)"
           R"("state":1,"begin":"2026-03-01 09:00:00","end":"2026-03-01 10:00:00","minutes":60,)"
           R"("realBegin":"","realEnd":"","serverTime":"2026-03-01 08:55:12","teacher":{"uid":77,)"
           R"("name":"\u738b\u8001\u5e08","photo":"/img/77.jpg"},"allowAsk":1,"record":0}})";
}

// Mixes strings and numbers: entry 7 has mediaType 3 as a number and ver "107" as a string.
std::string ResourceList() {
    std::string s = "[";
    for (int i = 0; i < 50; ++i) {
        if (i) s += ",";
        s += R"({"name":"res)" + std::to_string(i) + R"(","val":"http://cdn.example/r/)" + std::to_string(i) +
             R"(.png","mediaType":)" + std::to_string(i % 4) + R"(,"ver":")" + std::to_string(100 + i) +
             "\"}";
    }
    return s + "]";
}

// Adds members until the text reaches 1048576 bytes and then closes it, so the body ends up
// slightly above 1 MiB.
std::string MemberList() {
    std::string s = R"({"error":0,"members":[)";
    for (int i = 0; s.size() < (1u << 20); ++i) {
        if (i) s += ",";
        s += R"({"uid":)" + std::to_string(100000 + i) + R"(,"nick":"\u5b66\u751f)" + std::to_string(i) +
             R"(","type":9,"seat":255,"status":"1","photo":"/p/)" + std::to_string(i) + R"(.jpg"})";
    }
    return s + "]}";
}

// The reads an action makes of a reply's values.
size_t ReadValues(const Json::Value& v) {
    size_t n = 0;
    std::string text;
    switch (v.type()) {
        case Json::objectValue:
        case Json::arrayValue:
            // Iterating an object or an array yields its member values, so one recursion covers
            // both; the sum gives the caller a result that depends on the reads.
            for (const auto& c : v) n += ReadValues(c);
            return n;
        case Json::stringValue:
            JsonGetString(v, text, true);
            return text.size();
        default:
            // Numbers, booleans and null all end up here.
            return JsonToUInt(v);
    }
}

// The bodies are built on the first call, ahead of the timed loop, and the reference stays valid
// to the end of the program. The index is not checked and must be 0 to 2.
const std::string& Body(int which) {
    static const std::string bodies[] = {LessonReply(), ResourceList(), MemberList()};
    return bodies[which];
}

void BM_ReaderParseAndRead(benchmark::State& state) {
    const std::string& body = Body(static_cast<int>(state.range(0)));
    CHttpJsonReader reader("127.0.0.1");
    for (auto _ : state) {
        // A new value for each pass, so building and destroying the tree are part of the cost.
        Json::Value v;
        if (!reader.Parse(body.c_str(), v)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(ReadValues(v));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The gap to BM_ReaderParseAndRead is the cost of the value reads, the gap to BM_JsoncppCharReader
// that of the reader's own work.
void BM_ReaderParse(benchmark::State& state) {
    const std::string& body = Body(static_cast<int>(state.range(0)));
    CHttpJsonReader reader("127.0.0.1");
    for (auto _ : state) {
        Json::Value v;
        // Parse gets no length, so the body must end with a NUL and contain none before it.
        benchmark::DoNotOptimize(reader.Parse(body.c_str(), v));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_JsoncppCharReader(benchmark::State& state) {
    const std::string& body = Body(static_cast<int>(state.range(0)));
    Json::CharReaderBuilder b;
    // Made once outside the loop, so that only parsing is measured; the null last argument of
    // parse asks for no error text.
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    for (auto _ : state) {
        Json::Value v;
        benchmark::DoNotOptimize(r->parse(body.data(), body.data() + body.size(), &v, nullptr));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

}  // namespace

// 0 lesson reply, 1 resource list, 2 member list.
BENCHMARK(BM_JsoncppCharReader)->DenseRange(0, 2);
// The three benchmarks take the same indexes, so their rows compare body by body.
BENCHMARK(BM_ReaderParse)->DenseRange(0, 2);
BENCHMARK(BM_ReaderParseAndRead)->DenseRange(0, 2);
BENCHMARK_MAIN();
