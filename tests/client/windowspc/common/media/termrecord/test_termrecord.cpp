// The heap records posted for terminal events: the sender-name split of a
// text, its GBK to UTF-8 conversion, reads bounded by the payload length.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KRTermMsgRecord.h"

namespace {

struct TextCase {
    const char* what;
    std::string payload;  // exactly the bytes handed over, no terminator added
    std::optional<std::string> name;
    std::string text;
};

// GBK bytes of 张三 and 你好.
const std::string kGbkName = "\xD5\xC5\xC8\xFD";
const std::string kGbkText = "\xC4\xE3\xBA\xC3";

}  // namespace

TEST(TermMsgRecord, TextSplitsOffTheSenderName) {
    const TextCase cases[] = {
        {"name of 3", std::string("\003abcHello\0", 10), "abc", "Hello"},
        {"first byte 'A' or more", std::string("Hello\0", 6), std::nullopt, "Hello"},
        {"first byte '@' (64) still names", "@" + std::string(64, 'n') + "x", std::string(64, 'n'), "x"},
        {"n not below the length", std::string("\005abc\0", 5), std::nullopt, "\005abc"},
        {"name only", std::string("\003abc\0", 5), "abc", ""},
        {"GBK name and text", "\004" + kGbkName + kGbkText + '\0', "张三", "你好"},
        {"GBK lead byte first", kGbkText + '\0', std::nullopt, "你好"},
        {"no terminating zero", "\002xyABC", "xy", "ABC"},
        {"zero inside ends the text", std::string("\001zAB\0CD", 7), "z", "AB"},
        {"empty", "", std::nullopt, ""},
        {"empty name", std::string("\0Hi\0", 4), "", "Hi"},
        {"zero only", std::string("\0", 1), std::nullopt, ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly the payload's bytes on the heap: a read past them is an
        // AddressSanitizer report.
        std::unique_ptr<char[]> buf(new char[c.payload.size()]);
        c.payload.copy(buf.get(), c.payload.size());
        TextMessageRecord* r =
            NewTextMessageRecord(1, 10, 20, 30, buf.get(), static_cast<uint32_t>(c.payload.size()));
        ASSERT_NE(nullptr, r);
        ASSERT_NE(nullptr, r->pText);
        if (c.name) {
            ASSERT_NE(nullptr, r->pName);
            EXPECT_EQ(*c.name, r->pName);
        } else {
            EXPECT_EQ(nullptr, r->pName);
        }
        EXPECT_EQ(c.text, r->pText);
        EXPECT_EQ(1u, r->unKind);
        EXPECT_EQ(10u, r->unUid);
        EXPECT_EQ(20u, r->unId);
        EXPECT_EQ(30u, r->unValue);
        FreeTextMessageRecord(r);
    }
}

TEST(TermMsgRecord, NullTextGivesAnEmptyText) {
    TextMessageRecord* r = NewTextMessageRecord(2, 1, 2, 3, nullptr, 40);
    ASSERT_NE(nullptr, r->pText);
    EXPECT_STREQ("", r->pText);
    EXPECT_EQ(nullptr, r->pName);
    FreeTextMessageRecord(r);
}

TEST(TermMsgRecord, CustomRecordCopiesThePayload) {
    std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
    CustomMsgRecord* r = NewCustomMsgRecord(7, CUSTOM_MSG_OFFICEVIEW_PAGE_IN, 8, 9, 5, payload.data());
    payload.assign(5, 0);
    EXPECT_EQ(CUSTOM_MSG_OFFICEVIEW_PAGE_IN, r->shCustomType);
    EXPECT_EQ(7u, r->unSrcUid);
    EXPECT_EQ(8u, r->unParam1);
    EXPECT_EQ(9u, r->unParam2);
    ASSERT_EQ(5u, r->unDataLen);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}), std::vector<uint8_t>(r->pData, r->pData + 5));
    FreeCustomMsgRecord(r);

    // No payload, or a length without data: no copy and length 0.
    const uint8_t* none = nullptr;
    for (const uint8_t* data : {none, static_cast<const uint8_t*>(payload.data())}) {
        CustomMsgRecord* e = NewCustomMsgRecord(1, CUSTOM_MSG_LESSON_BEGIN, 0, 0, data ? 0 : 12, data);
        EXPECT_EQ(0u, e->unDataLen);
        EXPECT_EQ(nullptr, e->pData);
        FreeCustomMsgRecord(e);
    }
}
