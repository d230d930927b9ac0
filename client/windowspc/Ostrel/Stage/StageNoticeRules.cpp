/*
 * Small stateless rules for the stage's notices: which command packs count as replayable, the
 * board video's period, the file name shown for a transcode, and the texts and packed words that
 * carry transcode and recording results.
 */
#include "StageNoticeRules.h"

#include <cstdio>

#include "KRMsgPack.h"

namespace {
constexpr uint16_t kCmdRoomNotify = 30, kCmdCustom = 43, kCmdMediaControl = 71;
constexpr uint16_t kNotifyMediaPlay = 74;
constexpr uint16_t kCustomQuiz = 0x2008;
}  // namespace

bool IsReplayableCommandPack(const KRMsgPack& pack) {
    switch (pack.shCmdMessage) {
        case kCmdMediaControl:
            return true;
        case kCmdRoomNotify:
            return pack.shReqWord == kNotifyMediaPlay;
        case kCmdCustom:
            return static_cast<uint16_t>(pack.shSubType) == kCustomQuiz;
        default:
            return false;
    }
}

// 15 fps gives 66 ms; a rate of zero or less falls back to 200, which also avoids the division by
// zero.
int CameraBoardVideoPeriodMs(int fps) { return fps > 0 ? 1000 / fps : 200; }

std::string TranscodeShownName(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string EncodeRateLine(uint32_t key, int32_t done, int32_t total) {
    if (total <= 0) return {};
    // The product is taken in 64 bits so large counts cannot overflow: 3 of 8 gives 37, and a
    // negative count gives 0.
    const int64_t percent = static_cast<int64_t>(done < 0 ? 0 : done) * 100 / total;
    char line[96];
    snprintf(line, sizeof line, "ftp&&&0||encodeRate||%u,%u", key, static_cast<unsigned>(percent));
    return line;
}

TranscodeResultWord SplitTranscodeResult(uintptr_t wParam) {
    // One byte per field from the lowest up: 0x010203 gives kind 3, result 2 and flag 1.
    TranscodeResultWord w;
    w.kind = static_cast<uint8_t>(wParam & 0xFF);
    w.result = static_cast<uint8_t>((wParam >> 8) & 0xFF);
    w.flag = static_cast<uint8_t>((wParam >> 16) & 0xFF);
    return w;
}

std::string MediaRecordToolboxArg(uintptr_t kind, const std::string& text) {
    if (kind == 1) return "0;dispReturnRec;" + text;
    if (kind == 3) return "1;dispReturnRec;" + text;
    return {};
}
