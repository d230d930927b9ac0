#pragma once
// The decisions behind the stage's notices from its own windows, the lesson
// object, the converter and the lesson-file service that need no window.
// Free of Qt.

#include <cstdint>
#include <string>

struct KRMsgPack;

// A recorded command packet of a lesson file that may be replayed as if the
// server had sent it: the kinds a recording holds (media control 71, room
// notification 74, quiz messages 0x2008). Lesson files are downloaded and
// shared, so anything else (a log-off, a room status, a peer message with a
// chosen sender) is never fed to the terminal.
bool IsReplayableCommandPack(const KRMsgPack& pack);

// The period of the camera picture sent as board video: 1000 / the vice
// frame rate, 200 ms for a rate of 0 or less.
int CameraBoardVideoPeriodMs(int fps);

// The file name a transcoding line shows: the part after the last '/' or '\'.
std::string TranscodeShownName(const std::string& path);

// The toolbox's encode progress line of a job ("ftp&&&0||encodeRate||key,
// percent"); empty for a total of 0 or less, which shows nothing.
std::string EncodeRateLine(uint32_t key, int32_t done, int32_t total);

// WM_TRANSCODE_RESULT's wParam: kind in bits 0-7, result in 8-15, flag in 16-23.
struct TranscodeResultWord {
    uint8_t kind = 0, result = 0, flag = 0;
};
TranscodeResultWord SplitTranscodeResult(uintptr_t wParam);

// The toolbox's "callIframeFunc" argument for a media record of kind 1 or
// 3; empty for other kinds.
std::string MediaRecordToolboxArg(uintptr_t kind, const std::string& text);
