#pragma once
// The lesson-file service's reply stream cut into whole replies, each with
// the window message it becomes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KRMsgPack.h"
#include "LessonFileService/LessonFileCommand.h"

// One reply as the receive thread hands it on.
struct LessonFileReplyEvent {
    uint32_t message = 0;
    intptr_t wParam = 0;
    std::string text;                                                           // play and edit replies
    std::unique_ptr<KRMsgPack, void (*)(KRMsgPack*)> pack{nullptr, &FreePack};  // status replies
};

// Cuts the reply stream into whole replies: 1024-byte records, except type
// 5, which is the i32 5 and one message packet sized by its own head.
class LessonFileReplyReader {
public:
    using Sink = std::function<void(LessonFileReplyEvent&&)>;
    // False when the stream cannot be a reply stream (a packet longer than
    // the protocol allows): the link is to be dropped.
    bool Feed(const uint8_t* data, size_t len, const Sink& sink);
    size_t Pending() const { return m_buf.size() - m_at; }

private:
    bool Next(const Sink& sink, bool* more);
    std::vector<uint8_t> m_buf;
    size_t m_at = 0;
};

// The message of one whole record (type 0 filler and unknown types: none).
bool LessonFileRecordEvent(const LessonFileReply& rec, LessonFileReplyEvent* out);
