#pragma once
// The ".edu" lesson file: a 152-byte EduFileHead followed by records, each a
// 56-byte AVPackHead and its payload. The same AVPackHead travels in front of
// every audio and video payload on the network, so both layouts are wire and
// file formats: little-endian, no padding.

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "lesson files are little-endian");

// Version of the current layout (20140630) and of the old layout.
constexpr uint32_t EDU_FILE_VERSION = 0x01335256;
constexpr uint32_t EDU_FILE_OLD_VERSION = 1000;

constexpr uint8_t AVPACK_MARKER = 253;  // byte 0 of every head a terminal sends

// Media types (low 6 bits of byte 1).
constexpr uint8_t AVMEDIA_MAIN_VIDEO_PLAYBACK = 1;
constexpr uint8_t AVMEDIA_AV = 2;
constexpr uint8_t AVMEDIA_TEST_AUDIO = 3;
constexpr uint8_t AVMEDIA_VICE_VIDEO = 7;
constexpr uint8_t AVMEDIA_SMALL_VIDEO = 8;
constexpr uint8_t AVMEDIA_SINGLE = 9;
constexpr uint8_t AVMEDIA_LESSON_STREAM = 10;
constexpr uint8_t AVMEDIA_PROGRESS = 63;
constexpr uint8_t AVMEDIA_TYPE_MASK = 0x3F;

// Record kinds (byte 7).
constexpr uint8_t EDU_KIND_MAIN_VIDEO = 1;
constexpr uint8_t EDU_KIND_AUDIO = 2;
constexpr uint8_t EDU_KIND_VICE_VIDEO = 3;
constexpr uint8_t EDU_KIND_STREAM = 4;
constexpr uint8_t EDU_KIND_VIDEO = 5;
constexpr uint8_t EDU_KIND_AUDIO2 = 6;
constexpr uint8_t EDU_KIND_COMMAND = 123;
constexpr uint8_t EDU_KIND_RESTART = 124;  // playback queues only; also the progress record
constexpr uint8_t EDU_KIND_END = 255;      // playback queues only

// Old-layout record types.
constexpr uint16_t OLD_TYPE_VIDEO = 16;
constexpr uint16_t OLD_TYPE_VIDEO_SENT = 17;
constexpr uint16_t OLD_TYPE_COMMAND = 19;
constexpr uint16_t OLD_TYPE_AUDIO = 256;
constexpr uint16_t OLD_TYPE_AUDIO_SENT = 257;

#pragma pack(push, 1)

struct AVPackHead {
    uint8_t byMarker;      // 253 when a terminal built it; 0 in a command record
    uint8_t byMediaType;   // bits 0-5 media type, bits 6-7 flags
    uint8_t bySeat;        // sender's seat (0 teacher)
    uint8_t byUserType;    // sender kind (1 teacher, 9 student)
    uint8_t byBlockCount;  // vice video: blocks of the frame
    uint8_t bySequence;    // audio pack counter / vice-video frame counter
    uint8_t byBlockIndex;  // vice video: block index in the frame
    uint8_t byKind;        // lesson-file record kind
    int16_t shDuration;    // ms since the previous record of the same clock
    uint16_t wReserved;
    uint32_t unLength;    // payload length
    uint32_t unSrcUid;    // sender's user id; progress record: played seconds or -1
    uint32_t unRoomID;    // room id; media type 10: play id
    uint32_t unValue1;    // vice video: first half of the shown document id
    uint32_t unValue2;    // vice video: second half
    uint32_t unSendTick;  // ms tick at which the pack was handed to the transport
    uint8_t byReserved[20];
};

struct EduFileHead {
    uint32_t ExtID;    // organisation id
    uint32_t RoomID;   // lesson id
    uint32_t Time;     // seconds
    uint32_t PackCnt;  // records
    uint32_t CRC;      // 0 while the file is written
    uint32_t Version;  // EDU_FILE_VERSION or EDU_FILE_OLD_VERSION
    uint32_t StartTick;
    uint32_t CourseID;
    uint32_t RecorderUID;
    uint8_t Reserved[116];
};

struct OldEduPackHead {
    uint16_t wType;    // 16/17 video, 256/257 audio, 19 command
    int16_t shLength;  // bytes of data that follow
    uint16_t wDelta;   // ms since the previous record of the same endpoint
    uint16_t wReserved;
};

#pragma pack(pop)

static_assert(sizeof(AVPackHead) == 56);
static_assert(offsetof(AVPackHead, byKind) == 7);
static_assert(offsetof(AVPackHead, shDuration) == 8);
static_assert(offsetof(AVPackHead, unLength) == 12);
static_assert(offsetof(AVPackHead, unSrcUid) == 16);
static_assert(offsetof(AVPackHead, unRoomID) == 20);
static_assert(offsetof(AVPackHead, unSendTick) == 32);
static_assert(sizeof(EduFileHead) == 152);
static_assert(offsetof(EduFileHead, CRC) == 16);
static_assert(offsetof(EduFileHead, RecorderUID) == 32);
static_assert(sizeof(OldEduPackHead) == 8);

constexpr size_t EDU_FILE_HEAD_SIZE = sizeof(EduFileHead);
constexpr size_t AVPACK_HEAD_SIZE = sizeof(AVPackHead);

// A playback slot holds one record, head and payload.
constexpr size_t EDU_PACK_SLOT_SIZE = 0x40030;
constexpr size_t EDU_MAX_SLOT_PAYLOAD = EDU_PACK_SLOT_SIZE - AVPACK_HEAD_SIZE;

inline uint8_t AVPackMediaType(const AVPackHead& h) {
    return h.byMediaType & AVMEDIA_TYPE_MASK;
}

// A valid record kind inside a lesson file.
inline bool IsEduFileKind(uint8_t kind) {
    return (kind >= 1 && kind <= 6) || kind == EDU_KIND_COMMAND;
}
inline bool IsEduAudioKind(uint8_t kind) {
    return kind == EDU_KIND_AUDIO || kind == EDU_KIND_AUDIO2;
}

// Durations are i16 on file: a pause over 32.767 s would turn negative, so
// writers clamp and readers take a negative value as 0.
inline int16_t ClampPackDuration(int64_t ms) {
    return static_cast<int16_t>(ms < 0 ? 0 : (ms > 32767 ? 32767 : ms));
}
inline uint32_t PackDurationMs(const AVPackHead& h) {
    return h.shDuration < 0 ? 0u : static_cast<uint32_t>(h.shDuration);
}
