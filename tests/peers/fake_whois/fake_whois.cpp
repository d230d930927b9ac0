// Fake whois server on 127.0.0.1.
//
//   fake_whois [--port P] [--mode normal|hang|huge|stall] [--answer FILE]
//
// normal: sends the answer file and closes. hang: reads the query and never
// answers or closes. huge: sends 4 MiB of filler after the answer and then
// keeps the connection open. stall: sends the answer, then keeps the
// connection open. Prints "READY <port>" when listening and
// "QUERY <line>" for each query.

#include <arpa/inet.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
void SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return;
        p += k;
        n -= static_cast<size_t>(k);
    }
}
}  // namespace

int main(int argc, char** argv) {
    // Never outlive the test that started us (its ports are fixed).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int port = 0;
    std::string mode = "normal", answerFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (a == "--mode" && i + 1 < argc)
            mode = argv[++i];
        else if (a == "--answer" && i + 1 < argc)
            answerFile = argv[++i];
    }
    std::string answer;
    if (!answerFile.empty()) {
        std::ifstream f(answerFile, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        answer = ss.str();
    }
    signal(SIGPIPE, SIG_IGN);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(ls, 16) != 0) {
        std::printf("BIND FAILED\n");
        return 1;
    }
    socklen_t sl = sizeof(sa);
    getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &sl);
    std::printf("READY %d\n", ntohs(sa.sin_port));
    std::fflush(stdout);
    std::vector<int> held;
    for (;;) {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0) continue;
        std::string q;
        char c;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n') q.push_back(c);
        if (!q.empty() && q.back() == '\r') q.pop_back();
        std::printf("QUERY %s\n", q.c_str());
        std::fflush(stdout);
        if (mode == "hang") {
            held.push_back(fd);
            continue;
        }
        SendAll(fd, answer.data(), answer.size());
        if (mode == "huge") {
            std::thread([fd]() {
                std::string filler(64 * 1024, 'x');
                for (int i = 0; i < 64; ++i) SendAll(fd, filler.data(), filler.size());
            }).detach();
            held.push_back(fd);
            continue;
        }
        if (mode == "stall") {
            held.push_back(fd);
            continue;
        }
        close(fd);
    }
}
