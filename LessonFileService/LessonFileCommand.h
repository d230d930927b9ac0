#pragma once
// The record of the lesson-file control link, shared by the service and the
// main program's client so that both agree byte for byte. Self-contained:
// the client includes it without the service's library.
//
// 1024 bytes, little-endian, the same layout in both directions. Every
// command and every reply is one whole record on the stream, except the
// recorded-command data reply: the i32 5 followed directly by one message
// packet (its 32-byte head, then unDataLen bytes).

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the control record is sent as it lies in memory");

constexpr uint16_t LESSONFILE_CONTROL_PORT = 6019;

constexpr int32_t LESSONFILE_CMD_PLAY = 2;
constexpr int32_t LESSONFILE_CMD_MERGE = 3;
constexpr int32_t LESSONFILE_CMD_CUT = 4;
constexpr int32_t LESSONFILE_REPLY_DATA = 5;  // followed by a recorded message packet
constexpr int32_t LESSONFILE_CMD_STOP = 6;
constexpr int32_t LESSONFILE_CMD_MERGE2 = 9;

constexpr size_t LESSONFILE_PATH_LEN = 260;
constexpr size_t LESSONFILE_PARAM_LEN = 500;
constexpr size_t LESSONFILE_RECORD_LEN = 1024;
// Largest message packet (head and payload) of a recorded-command reply:
// the service's play buffer.
constexpr size_t LESSONFILE_MAX_PACK_LEN = 1024 * 1024;

#pragma pack(push, 1)
struct LessonFileCommand {
    int32_t type;
    // Play and cut: the lesson file; merge: the folder of the parts;
    // play-status replies: the playing file.
    char path1[LESSONFILE_PATH_LEN];
    // Cut and merge: the file written; play-status replies: the status text.
    char path2[LESSONFILE_PATH_LEN];
    // Play: start percentage "%d"; cut: "%d|%d"; merge: "|"-separated part
    // names; replies: the result "%d".
    char param[LESSONFILE_PARAM_LEN];
};
#pragma pack(pop)

static_assert(sizeof(LessonFileCommand) == LESSONFILE_RECORD_LEN);
static_assert(offsetof(LessonFileCommand, path1) == 4);
static_assert(offsetof(LessonFileCommand, path2) == 264);
static_assert(offsetof(LessonFileCommand, param) == 524);

// The client's names for the same record.
typedef LessonFileCommand LessonFileReply;
