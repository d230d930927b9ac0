// Feeds arbitrary bytes to the block receiver and the media-frame receiver
// through a socket pair. The first byte picks the receiver and the capacity.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KRTcpFraming.h"

namespace {

constexpr size_t kMaxInput = 64 << 10;  // stays within the socket buffer

bool Feed(int fd, const uint8_t* data, size_t size) {
    size_t off = 0;
    while (off < size) {
        ssize_t r = send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (r <= 0) return false;
        off += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    const uint8_t mode = data[0];
    if (Feed(sv[0], data + 1, size - 1)) {
        shutdown(sv[0], SHUT_WR);  // the receivers end at the stream's end
        if (mode & 1) {
            for (;;) {
                char* msg = nullptr;
                uint32_t len = 0;
                int r = single_RecvBlockMsg(sv[1], &msg, &len);
                if (r == 0 && (!msg || len > KR_BLOCK_MSG_MAX_LEN)) abort();
                if (r != 0 && msg) abort();
                free(msg);
                if (r == -1) break;
            }
        } else {
            const int capacity = 1 + (mode >> 1) % 8;
            char* bufs[8];
            int lens[8];
            for (;;) {
                int n = single_RecvTcpPacks(sv[1], bufs, lens, capacity);
                for (int i = 0; i < capacity; i++) {
                    if (bufs[i] && (lens[i] < 0 || lens[i] > KR_TCP_PACK_MAX_DATA)) abort();
                    free(bufs[i]);
                }
                if (n <= 0) break;
            }
        }
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
