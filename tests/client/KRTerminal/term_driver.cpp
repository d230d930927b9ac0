// One real terminal in its own process, for tests with several members: it
// logs on, prints every callback call and takes commands on a UDP control
// port on 127.0.0.1. With --force 1 it takes over an account that is
// logged on elsewhere.
//
//   term_driver --domain IP --domain-id N --uid U --room R --type T --seat S
//               [--export-ip IP] [--vice-points X,Y;X,Y...] [--vice-light N] [--force 1]
//
// Prints "LOGON <result> <uid>", then "READY <control port>", then one
// "EVENT <slot> <args...> <hex of the bytes or ->" line per call. Commands:
//   custom <kind> <dst> <type> <p1> <p2> <hex|->   a custom message
//   wb <kind> <dst> <value> <hex>                  a whiteboard text (bytes as given)
//   camera <w> <h> <top rrggbb> <bottom rrggbb>    camera frames (two colours) every 40 ms
//   camera off                                     no more of them
//   status <n>                                     the room's status (a teacher's request)
//   off                                            log off
// each answered with "DONE <word>". Ends on SIGTERM. A video frame is printed
// without its bytes: "EVENT OnMemberVideo <args> <top>/<bottom>", the mean
// colour of each half as rrggbb. A vice frame is printed as its size and
// the three bytes of the pixel at each of the --vice-points, in the frame's
// order (blue, green, red as the sharer's tape packs them): "EVENT
// onViceVideoRecive <w> <h> X,Y=xxxxxx ...", with --vice-light N followed by
// "light=<count>", the number of its pixels whose three bytes are all N or more.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "KRAvImage.h"
#include "KRSocket.h"
#include "KRTerminal.h"
#include "KRTestTermCallback.h"

namespace {

std::mutex g_out;

void Line(const std::string& s) {
    std::lock_guard<std::mutex> lk(g_out);
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

std::string Hex(const std::vector<uint8_t>& b) {
    if (b.empty()) return "-";
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

std::vector<uint8_t> Unhex(const std::string& s) {
    std::vector<uint8_t> b;
    if (s == "-") return b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

// The pixels of a 24-bit frame whose three bytes are all `floor` or more.
size_t LightPixels(const std::vector<uint8_t>& rgb, int64_t w, int64_t h, int floor) {
    size_t n = 0;
    const size_t end = std::min(rgb.size(), static_cast<size_t>(std::max<int64_t>(0, w * h * 3)));
    for (size_t i = 0; i + 2 < end; i += 3) n += rgb[i] >= floor && rgb[i + 1] >= floor && rgb[i + 2] >= floor;
    return n;
}

std::string Rgb(uint32_t r, uint32_t g, uint32_t b) {
    char s[8];
    std::snprintf(s, sizeof s, "%02x%02x%02x", r & 0xFF, g & 0xFF, b & 0xFF);
    return s;
}

// The mean colour of the top and of the bottom half of an RGB frame.
std::string Halves(const std::vector<uint8_t>& rgb, int64_t w, int64_t h) {
    if (w <= 0 || h < 2 || rgb.size() < static_cast<size_t>(w * h * 3)) return "-";
    std::string out;
    for (int64_t half = 0; half < 2; ++half) {
        uint64_t sum[3] = {};
        const int64_t rows = h / 2;
        for (int64_t y = half * rows; y < (half + 1) * rows; ++y)
            for (int64_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) sum[c] += rgb[static_cast<size_t>((y * w + x) * 3 + c)];
        const uint64_t n = static_cast<uint64_t>(rows * w);
        out += (half ? "/" : "") + Rgb(static_cast<uint32_t>(sum[0] / n), static_cast<uint32_t>(sum[1] / n),
                                       static_cast<uint32_t>(sum[2] / n));
    }
    return out;
}

// The bytes of a 24-bit frame at the points, as "X,Y=xxxxxx" each.
std::string AtPoints(const std::vector<uint8_t>& rgb, int64_t w, int64_t h,
                     const std::vector<std::pair<int, int>>& points) {
    std::string out;
    for (const auto& [x, y] : points) {
        out += (out.empty() ? "" : " ") + std::to_string(x) + "," + std::to_string(y) + "=";
        const size_t at = static_cast<size_t>((static_cast<int64_t>(y) * w + x) * 3);
        if (x < 0 || y < 0 || x >= w || y >= h || at + 2 >= rgb.size())
            out += "-";
        else
            out += Rgb(rgb[at], rgb[at + 1], rgb[at + 2]);
    }
    return out.empty() ? "-" : out;
}

// Sends camera frames from a thread of its own until stopped.
class Camera {
public:
    explicit Camera(CKRTerminal& t, uint32_t uid) : m_term(t), m_uid(uid) {}
    ~Camera() { Stop(); }
    void Start(int w, int h, uint32_t top, uint32_t bottom) {
        Stop();
        std::vector<uint8_t> rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t c = y < h / 2 ? top : bottom;
                uint8_t* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3];
                p[0] = static_cast<uint8_t>(c >> 16);
                p[1] = static_cast<uint8_t>(c >> 8);
                p[2] = static_cast<uint8_t>(c);
            }
        m_on = true;
        m_thread = std::thread([this, w, h, rgb = std::move(rgb)] {
            while (m_on) {
                m_term.IFace_SendVedioData(m_uid, 2, 0, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                           static_cast<uint32_t>(rgb.size()), rgb.data(), nullptr, 0, 0);
                // The pace of a camera, not a wait for something.
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    void Stop() {
        m_on = false;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    CKRTerminal& m_term;
    uint32_t m_uid;
    std::atomic<bool> m_on{false};
    std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string domain = "127.0.0.2";
    int domainId = 0;
    uint32_t uid = 0, room = 0;
    int type = 5, seat = 0, force = 0;
    std::vector<std::pair<int, int>> vicePoints;
    int viceLight = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--domain") domain = v;
        if (a == "--domain-id") domainId = std::atoi(v.c_str());
        if (a == "--uid") uid = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
        if (a == "--room") room = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
        if (a == "--type") type = std::atoi(v.c_str());
        if (a == "--seat") seat = std::atoi(v.c_str());
        if (a == "--force") force = std::atoi(v.c_str());
        if (a == "--export-ip") setenv("TAVREN_EXPORT_IP", v.c_str(), 1);
        if (a == "--vice-light") viceLight = std::atoi(v.c_str());
        if (a == "--vice-points") {
            std::istringstream in(v);
            std::string pt;
            while (std::getline(in, pt, ';')) {
                const size_t comma = pt.find(',');
                if (comma != std::string::npos)
                    vicePoints.emplace_back(std::atoi(pt.substr(0, comma).c_str()), std::atoi(pt.c_str() + comma + 1));
            }
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    KRSocketInit();
    InitAvImageTable();

    KRRecordingTermCmdIFace rec;
    rec.SetDomainServerIps(domain, "");
    rec.SetHook([&vicePoints, viceLight](const KRTermCall& c) {
        std::string s = std::string("EVENT ") + KRTermSlotName(c.slot);
        for (auto a : c.args) s += " " + std::to_string(a);
        if (c.slot == KRTermSlot::OnMemberVideo && c.args.size() >= 6)
            Line(s + " " + Halves(c.bytes, c.args[4], c.args[5]));
        else if (c.slot == KRTermSlot::onViceVideoRecive && c.args.size() >= 2)
            Line(s + " " + AtPoints(c.bytes, c.args[0], c.args[1], vicePoints) +
                 (viceLight >= 0 ? " light=" + std::to_string(LightPixels(c.bytes, c.args[0], c.args[1], viceLight))
                                 : std::string()));
        else
            Line(s + " " + Hex(c.bytes));
    });
    CKRTerminal term(&rec, 0, 1);
    g_TermManger = &term;
    const int rc = term.IFace_OnlineUser(&uid, room, 3, static_cast<uint8_t>(type), 1, static_cast<uint8_t>(seat),
                                         static_cast<uint8_t>(force), domainId);
    Line("LOGON " + std::to_string(rc) + " " + std::to_string(uid));

    const int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof(sa);
    if (ctl < 0 || ::bind(ctl, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::getsockname(ctl, reinterpret_cast<sockaddr*>(&sa), &sl) != 0)
        return 1;
    Line("READY " + std::to_string(ntohs(sa.sin_port)));
    Camera camera(term, uid);
    for (;;) {
        timespec zero{0, 0};
        if (sigtimedwait(&set, nullptr, &zero) >= 0) break;
        pollfd pf{ctl, POLLIN, 0};
        if (::poll(&pf, 1, 50) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(ctl, buf, sizeof(buf) - 1, 0);
        if (n <= 0) continue;
        buf[n] = 0;
        std::istringstream in(buf);
        std::string word;
        in >> word;
        if (word == "custom") {
            int kind = 0, t = 0;
            uint32_t dst = 0, p1 = 0, p2 = 0;
            std::string hex;
            in >> kind >> dst >> t >> p1 >> p2 >> hex;
            const auto data = Unhex(hex);
            term.IFace_SendCustomMessage(uid, static_cast<uint8_t>(kind), dst, static_cast<uint16_t>(t), p1, p2,
                                         static_cast<uint32_t>(data.size()), data.data());
        } else if (word == "wb") {
            int kind = 0;
            uint32_t dst = 0, value = 0;
            std::string hex;
            in >> kind >> dst >> value >> hex;
            const auto data = Unhex(hex);
            const std::string text(data.begin(), data.end());
            term.IFace_SendWhiteboardMsg(uid, static_cast<uint8_t>(kind), dst, value, text.c_str());
        } else if (word == "camera") {
            std::string a, b, c, d;
            in >> a >> b >> c >> d;
            if (a == "off")
                camera.Stop();
            else
                camera.Start(std::atoi(a.c_str()), std::atoi(b.c_str()),
                             static_cast<uint32_t>(std::strtoul(c.c_str(), nullptr, 16)),
                             static_cast<uint32_t>(std::strtoul(d.c_str(), nullptr, 16)));
        } else if (word == "status") {
            int status = 0;
            in >> status;
            term.IFace_SetRoomStatus(room, static_cast<uint8_t>(status));
        } else if (word == "off") {
            term.IFace_OfflineUser(uid);
        }
        Line("DONE " + word);
    }
    camera.Stop();
    ::close(ctl);
    term.Close();
    g_TermManger = nullptr;
    return 0;
}
