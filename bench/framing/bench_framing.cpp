// Block framing against raw send/recv of the same message bytes over a
// Unix socket pair; each iteration sends one message and reads it back.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "KRTcpFraming.h"

namespace {

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd);
        int big = 4 << 20;
        setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        setsockopt(fd[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    }
    ~SocketPair() {
        close(fd[0]);
        close(fd[1]);
    }
};

void BM_BlockFraming(benchmark::State& state) {
    const uint32_t len = static_cast<uint32_t>(state.range(0));
    std::vector<char> msg(len, 'm');
    SocketPair sp;
    for (auto _ : state) {
        if (!single_SendBlockMsg(sp.fd[0], msg.data(), len)) state.SkipWithError("send failed");
        char* out = nullptr;
        uint32_t outLen = 0;
        if (single_RecvBlockMsg(sp.fd[1], &out, &outLen) != 0 || outLen != len)
            state.SkipWithError("recv failed");
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

void BM_RawSendRecv(benchmark::State& state) {
    const int len = static_cast<int>(state.range(0));
    std::vector<char> msg(len, 'm');
    SocketPair sp;
    for (auto _ : state) {
        if (!single_send(sp.fd[0], msg.data(), len)) state.SkipWithError("send failed");
        // The receiver of a raw stream still needs a buffer per message.
        char* out = static_cast<char*>(malloc(len));
        if (!single_recive(sp.fd[1], out, len, 0)) state.SkipWithError("recv failed");
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

}  // namespace

BENCHMARK(BM_BlockFraming)->Arg(64)->Arg(1300)->Arg(8192)->Arg(65536);
BENCHMARK(BM_RawSendRecv)->Arg(64)->Arg(1300)->Arg(8192)->Arg(65536);
BENCHMARK_MAIN();
