#pragma once
// The record both ends of the depth-camera link exchange, and the names of
// the frame mapping the helper writes. Shared by DepthCamHost and the main
// program's end of the link.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <string>

enum {
    TYPE_CAMERA_READY = 3,
    TYPE_CAMERA_FAILED = 4,
    TYPE_CLIENT_CONNECT = 5,
    TYPE_CMD_CLOSE = 8,
    TYPE_CMD_BACKGROUND = 9,
    TYPE_POSE_GESTURE = 10,
};

constexpr int DEPTHCAM_MESSAGE_PORT = 7098;
constexpr size_t kDepthCamHeadSize = 12;
constexpr size_t kDepthCamTextRoom = 1024;

// Wire form: i32 type, i32 param, i32 length, then `length` text bytes, all
// little-endian.
struct DepthCamHostMessagePack {
    int32_t type = 0;
    int32_t param = 0;
    int32_t length = 0;
    char text[kDepthCamTextRoom] = {};
};

// DEPTHCAM_MESSAGE_PORT, or TAVREN_DEPTHCAM_PORT when it names a port
// (tests).
int DepthCamMessagePort();

// The 12-byte head followed by pack.length text bytes (length clamped to
// 0..maxText).
size_t EncodeDepthCamPack(const DepthCamHostMessagePack& pack, size_t maxText, unsigned char* out);

// Reads one record from a stream socket: the head, then exactly `length`
// bytes, of which the first maxText are kept (a longer text is taken as
// maxText bytes; the rest is read and dropped so the stream stays in step).
// 1 on a record, 0 when the peer closed, -1 on an error. The record is
// cleared first.
int ReadDepthCamPack(int fd, DepthCamHostMessagePack* pack, size_t maxText);

// Sends all bytes, MSG_NOSIGNAL, retried on EINTR.
bool SendAllBytes(int fd, const void* data, size_t n);

// Frame mapping: u32 width, u32 height, width x height BGR pixels; the last
// 8 bytes hold a sequence counter, odd while the helper writes a frame.
constexpr size_t kDepthCamMapSize = 0x400000;
constexpr size_t kDepthCamSeqOffset = kDepthCamMapSize - 8;
constexpr size_t kDepthCamFrameRoom = kDepthCamSeqOffset;  // head + pixels

// POSIX names of the mapping and its two events, with this user's id so
// that users never share them.
std::string DepthCamMapName();
std::string DepthCamMapCreatedName();
std::string DepthCamConnectName();

// Orders the frame bytes against the sequence counter. ThreadSanitizer
// takes no fences: it builds with sequentially consistent counter accesses
// alone (it cannot see the other process's writes anyway).
inline void DepthCamFence(std::memory_order order) {
#if defined(__SANITIZE_THREAD__)
    (void)order;
#else
    std::atomic_thread_fence(order);
#endif
}
