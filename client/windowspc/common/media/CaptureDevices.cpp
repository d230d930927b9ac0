/*
 * Probes the V4L2 nodes under /dev for cameras, and gathers the names of sound sources and
 * cameras. The probe collects and sorts the node numbers first, then opens each node just long
 * enough to query it. The name functions append to the caller's list without clearing it.
 */
#include "CaptureDevices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "KRDXCamera.h"
#include "MSCollectAudio.h"

namespace fs = std::filesystem;

std::vector<KRVideoDevice> KRVideoCaptureDevices() {
    std::vector<std::pair<int, std::string>> nodes;
    std::error_code ec;
    for (fs::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only "video" followed by a whole number passes: "video10" gives 10, while "video" and
        // "video1a" are skipped.
        if (name.compare(0, 5, "video") != 0 || name.size() == 5) continue;
        char* rest = nullptr;
        const long n = strtol(name.c_str() + 5, &rest, 10);
        if (*rest || n < 0) continue;
        nodes.emplace_back(static_cast<int>(n), it->path().string());
    }
    // Sorted by number, so video2 comes before video10, which a sort by path would reverse.
    std::sort(nodes.begin(), nodes.end());
    std::vector<KRVideoDevice> out;
    for (const auto& node : nodes) {
        const int fd = open(node.second.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        if (ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            // With V4L2_CAP_DEVICE_CAPS set, capabilities covers the whole device and device_caps
            // just this node; reading the former would also list a camera's metadata node.
            const uint32_t caps =
                (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) {
                const char* card = reinterpret_cast<const char*>(cap.card);
                out.push_back({node.second, std::string(card, strnlen(card, sizeof(cap.card)))});
            }
        }
        close(fd);
    }
    return out;
}

int EnumCaptureDeviceNames(int kind, std::vector<std::string>* names) {
    if (!names) return 0;
    int added = 0;
    if (kind == 1) {
        std::vector<KRPulseSource> sources;
        if (!KRPulseSources(&sources)) return 0;
        for (const auto& s : sources) {
            // A source without a description still takes a place, under its name, so later
            // positions do not shift.
            names->push_back(s.description.empty() ? s.name : s.description);
            ++added;
        }
        return added;
    }
    // The camera's own list: an index chosen here is the device it opens.
    for (auto& d : CKRDXCamera::ListDevices()) {
        names->push_back(std::move(d));
        ++added;
    }
    return added;
}

int EnumHardDeviceInfo(std::vector<std::string>* infos) {
    if (!infos) return 0;
    return EnumCaptureDeviceNames(1, infos) + EnumCaptureDeviceNames(0, infos);
}
