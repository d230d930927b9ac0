/*
 * Turns a byte stream that arrives in arbitrary portions into reply events. Feed appends each
 * portion to m_buf and calls Next until no complete message is left; Next handles either a
 * fixed-length record or a status pack of variable length and hands the event to the sink. m_at
 * marks how far the buffer has been consumed.
 */
#include "LessonFileReplyReader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "KRWndMessages.h"

namespace {
std::string FieldText(const char* field, size_t size) {
    // A field filled to its end has no terminator, so the length is bounded by its size.
    return std::string(field, strnlen(field, size));
}

int DecimalValue(const std::string& text) {
    // Text without a leading number gives 0; 3000000000 is clamped to INT_MAX.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}
}  // namespace

bool LessonFileRecordEvent(const LessonFileReply& rec, LessonFileReplyEvent* out) {
    const int result = DecimalValue(FieldText(rec.param, sizeof(rec.param)));
    switch (rec.type) {
        case LESSONFILE_CMD_PLAY:
            out->message = WM_LESSONFILE_PLAY_REPLY;
            out->wParam = result;
            break;
        case LESSONFILE_CMD_MERGE:
        case LESSONFILE_CMD_CUT:
        case LESSONFILE_CMD_MERGE2:
            out->message = WM_LESSONFILE_EDIT_REPLY;
            // The command goes into the low 16 bits and the result above them; multiplying also
            // works for negative results.
            out->wParam = static_cast<intptr_t>(result) * 65536 + (rec.type & 0xFFFF);
            break;
        default:
            return false;  // filler (0), stop and anything else: no message
    }
    out->text = FieldText(rec.path2, sizeof(rec.path2));
    return true;
}

bool LessonFileReplyReader::Next(const Sink& sink, bool* more) {
    *more = false;
    const size_t avail = m_buf.size() - m_at;
    const uint8_t* p = m_buf.data() + m_at;
    // True with `more` false means wait for further bytes.
    if (avail < sizeof(int32_t)) return true;
    int32_t type;
    std::memcpy(&type, p, sizeof(type));
    if (type == LESSONFILE_REPLY_DATA) {
        if (avail < sizeof(int32_t) + KR_PACK_HEAD_LEN) return true;
        KRMsgPack head;
        std::memcpy(&head, p + sizeof(int32_t), sizeof(head));
        const size_t packLen = KR_PACK_HEAD_LEN + static_cast<size_t>(head.unDataLen);
        // Checked before waiting for the body, so an oversized length is refused at once instead
        // of being buffered.
        if (packLen > LESSONFILE_MAX_PACK_LEN) return false;
        if (avail < sizeof(int32_t) + packLen) return true;
        LessonFileReplyEvent ev;
        ev.message = WM_LESSONFILE_STATUS_REPLY;
        ev.pack.reset(NewPackWithLen(head.unDataLen, 0, 0));
        if (!ev.pack) return false;
        std::memcpy(ev.pack.get(), p + sizeof(int32_t), packLen);
        m_at += sizeof(int32_t) + packLen;
        *more = true;
        sink(std::move(ev));
        return true;
    }
    if (avail < LESSONFILE_RECORD_LEN) return true;
    LessonFileReply rec;
    std::memcpy(&rec, p, sizeof(rec));
    // The record is consumed even if it yields no event, otherwise the loop would meet it again.
    m_at += LESSONFILE_RECORD_LEN;
    *more = true;
    LessonFileReplyEvent ev;
    if (LessonFileRecordEvent(rec, &ev)) sink(std::move(ev));
    return true;
}

bool LessonFileReplyReader::Feed(const uint8_t* data, size_t len, const Sink& sink) {
    if (len) m_buf.insert(m_buf.end(), data, data + len);
    bool more = true;
    while (more)
        if (!Next(sink, &more)) return false;
    // Consumed bytes are dropped once per call; an incomplete message moves to the front for the
    // next one.
    if (m_at) {
        m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_at));
        m_at = 0;
    }
    return true;
}
