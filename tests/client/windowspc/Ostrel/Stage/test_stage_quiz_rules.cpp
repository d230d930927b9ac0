// The quiz records' payloads as the stage reads them: every text within the
// record's length, the bad records dropped (AddressSanitizer sees any read
// past the heap copy).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "KRPlatform.h"
#include "StageCustom.h"

namespace {

// A heap record of exactly the given bytes, as the terminal hands it over.
std::unique_ptr<uint8_t[]> Record(const std::string& bytes) {
    // An empty record still gets one byte here, zeroed by make_unique; the tests pass the length
    // from the string, so the parser is told 0.
    auto p = std::make_unique<uint8_t[]>(bytes.size() ? bytes.size() : 1);
    std::memcpy(p.get(), bytes.data(), bytes.size());
    return p;
}

// Low byte first, so Le16(4) is 04 00. The braces build a string of exactly two chars, which keeps
// the zero high byte.
std::string Le16(uint16_t n) { return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)}; }

// A record is a two-byte n, n bytes of name with its zero counted, then the answer up to a zero or
// the record's end. With n = 4, "Bob" and its zero fill the name; n = 3 leaves no zero inside it,
// and n = 9 runs past the 5 bytes that follow, so both are refused.
TEST(StageQuizPayload, AnswerRecordsWithinTheirLength) {
    // Needed as GBK bytes because n counts those: two characters make 4 bytes, so n is 5 with the
    // zero.
    const std::string gbkName = krplat::Utf8ToGbk("张三");
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        std::string name, answer;
    } cases[] = {
        {"name and answer", Le16(4) + std::string("Bob\0", 4) + std::string("A,B\0", 4), true, "Bob", "A,B"},
        {"answer without its end", Le16(4) + std::string("Bob\0", 4) + "A,B", true, "Bob", "A,B"},
        {"empty answer", Le16(4) + std::string("Bob\0", 4) + std::string(1, '\0'), true, "Bob", ""},
        {"exactly n + 2 long", Le16(4) + std::string("Bob\0", 4), true, "Bob", ""},
        {"GBK name", Le16(static_cast<uint16_t>(gbkName.size() + 1)) + gbkName + std::string(1, '\0') + "C", true,
         "张三", "C"},
        {"n past the length", Le16(9) + std::string("Bob\0", 4) + "A", false, "", ""},
        {"name without its end", Le16(3) + "Bob" + "A", false, "", ""},
        {"no length", std::string(1, '\3'), false, "", ""},
        {"nothing", std::string(), false, "", ""},
    };
    for (const Case& c : cases) {
        auto rec = Record(c.bytes);
        ExamAnswerPayload out;
        // Preset so that a refused record can be shown to leave the name untouched.
        out.name = "kept";
        EXPECT_EQ(ParseExamAnswerPayload(rec.get(), static_cast<uint32_t>(c.bytes.size()), &out), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(out.name, c.name) << c.what;
            EXPECT_EQ(out.answer, c.answer) << c.what;
        } else {
            EXPECT_EQ(out.name, "kept") << c.what;
        }
    }
}

// Unlike the answer above, a text here must have its zero inside the given length; whatever
// follows the first zero is ignored.
TEST(StageQuizPayload, TextsEndWithinTheRecord) {
    const std::string gbk = krplat::Utf8ToGbk("李四");
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        std::string text;
    } cases[] = {
        {"ended", std::string("Bob\0", 4), true, "Bob"},
        {"stops at the first zero", std::string("Bob\0xy\0", 7), true, "Bob"},
        {"GBK", gbk + std::string(1, '\0'), true, "李四"},
        {"without its end", "Bob", false, ""},
        {"empty", std::string(), false, ""},
    };
    for (const Case& c : cases) {
        auto rec = Record(c.bytes);
        std::string out = "kept";
        EXPECT_EQ(ExamPayloadText(rec.get(), static_cast<uint32_t>(c.bytes.size()), &out), c.ok) << c.what;
        EXPECT_EQ(out, c.ok ? c.text : "kept") << c.what;
    }
    // Null data must be refused by the pointer itself, since the length claims 4 bytes.
    EXPECT_FALSE(ExamPayloadText(nullptr, 4, nullptr));
}

TEST(StageQuizPayload, LinkPayloadInGbk) {
    const std::string p = LinkPayloadBytes(2, "张三", "为什么？");
    const std::string name = krplat::Utf8ToGbk("张三"), text = krplat::Utf8ToGbk("为什么？");
    // One leading byte and two zeros besides the texts: 4 + 8 + 3 = 15.
    ASSERT_EQ(p.size(), name.size() + text.size() + 3);
    EXPECT_EQ(p, std::string(1, '\2') + name + std::string(1, '\0') + text + std::string(1, '\0'));
    LinkPayload back;
    ASSERT_TRUE(ParseLinkPayload(reinterpret_cast<const uint8_t*>(p.data()), static_cast<uint32_t>(p.size()), &back));
    EXPECT_EQ(back.nickName, "张三");
    EXPECT_EQ(back.question, "为什么？");
    // An empty question still carries its zero: 1 + 3 + 1 + 0 + 1 = 6.
    EXPECT_EQ(LinkPayloadBytes(0, "Bob", "").size(), 6u);
}

}  // namespace
