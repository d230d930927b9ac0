/*
 * Reads aligned-size colour and depth pictures from two V4L2 capture nodes. ListV4l2Nodes
 * describes the usable nodes and ChooseDepthPair picks a depth node and a colour node on the same
 * bus. CV4l2DepthSource runs one Stream for each: Start negotiates the format and maps the
 * buffers, Take copies out the newest picture. NextFrame then brings both to the size given to
 * Open, colour through swscale and depth by nearest pixel.
 */
#include "V4l2DepthSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

#include "DepthCamLog.h"
#include "KRByteOrder.h"

namespace krdch {

namespace {

// The steady clock does not jump when the system time is set, which the deadlines rely on.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Repeats a call that a signal interrupted. Any other failure is returned with errno untouched,
// which Take examines.
int Xioctl(int fd, unsigned long req, void* arg) {
    int r;
    do r = ioctl(fd, req, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// Our preference among colour formats; each maps to one swscale input.
struct ColourFormat {
    uint32_t fourcc;
    AVPixelFormat av;
    int bytesPerPixel;  // of the first plane
};
// The order is the preference: ChooseDepthPair tries the entries from first to last. Colour
// formats outside this table cannot be converted.
const ColourFormat kColourFormats[] = {
    {V4L2_PIX_FMT_XBGR32, AV_PIX_FMT_BGR0, 4}, {V4L2_PIX_FMT_ABGR32, AV_PIX_FMT_BGR0, 4},
    {V4L2_PIX_FMT_BGR32, AV_PIX_FMT_BGR0, 4},  {V4L2_PIX_FMT_BGR24, AV_PIX_FMT_BGR24, 3},
    {V4L2_PIX_FMT_RGB24, AV_PIX_FMT_RGB24, 3}, {V4L2_PIX_FMT_YUYV, AV_PIX_FMT_YUYV422, 2},
    {V4L2_PIX_FMT_UYVY, AV_PIX_FMT_UYVY422, 2}, {V4L2_PIX_FMT_NV12, AV_PIX_FMT_NV12, 1},
};

const ColourFormat* FindColourFormat(uint32_t fourcc) {
    for (const auto& f : kColourFormats)
        if (f.fourcc == fourcc) return &f;
    return nullptr;
}

// One swscale context per thread, freed with the thread.
struct SwsHolder {
    SwsContext* ctx = nullptr;
    ~SwsHolder() { sws_freeContext(ctx); }
};

}  // namespace

bool IsSupportedColourFormat(uint32_t fourcc) {
    return FindColourFormat(fourcc) != nullptr;
}

// Nodes that cannot be opened or queried are skipped, and a directory that cannot be read gives an
// empty list.
std::vector<V4l2NodeInfo> ListV4l2Nodes(const std::string& dir) {
    std::vector<V4l2NodeInfo> nodes;
    DIR* d = opendir(dir.c_str());
    if (!d) return nodes;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (strncmp(e->d_name, "video", 5) == 0) names.emplace_back(e->d_name);
    closedir(d);
    // video2 before video10
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const auto& name : names) {
        std::string path = dir + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        if (Xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            // The capabilities field covers the whole physical device, whose nodes can differ;
            // device_caps, where present, describes this node alone.
            uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
                V4l2NodeInfo info;
                info.path = path;
                // The length is bounded by the field, so a text that fills it without a terminator
                // is not read past its end.
                info.busInfo.assign(reinterpret_cast<const char*>(cap.bus_info),
                                    strnlen(reinterpret_cast<const char*>(cap.bus_info), sizeof cap.bus_info));
                // The driver lists one format per index and reports an error past the last one,
                // which ends the loop.
                for (uint32_t i = 0;; ++i) {
                    v4l2_fmtdesc fd2{};
                    fd2.index = i;
                    fd2.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                    if (Xioctl(fd, VIDIOC_ENUM_FMT, &fd2) != 0) break;
                    info.pixelFormats.push_back(fd2.pixelformat);
                }
                nodes.push_back(std::move(info));
            }
        }
        close(fd);
    }
    return nodes;
}

// The format preference ranks above the node order: if the first colour node offers YUYV and a
// later one BGR24, the later one is taken. Without a match the pair is left as it was.
bool ChooseDepthPair(const std::vector<V4l2NodeInfo>& nodes, V4l2DepthPair* pair) {
    for (const auto& depth : nodes) {
        if (std::find(depth.pixelFormats.begin(), depth.pixelFormats.end(), V4L2_PIX_FMT_Z16) ==
            depth.pixelFormats.end())
            continue;
        // An empty bus information matches nothing: it would pair any two cameras.
        if (depth.busInfo.empty()) continue;
        for (const auto& pref : kColourFormats) {
            for (const auto& colour : nodes) {
                // Equal bus information ties the two nodes to one device. The depth node itself is
                // excluded because it streams depth and cannot deliver colour at the same time.
                if (colour.path == depth.path || colour.busInfo != depth.busInfo) continue;
                if (std::find(colour.pixelFormats.begin(), colour.pixelFormats.end(), pref.fourcc) ==
                    colour.pixelFormats.end())
                    continue;
                pair->depthNode = depth.path;
                pair->colourNode = colour.path;
                pair->colourFormat = pref.fourcc;
                return true;
            }
        }
    }
    return false;
}

// Takes the nearest source pixel and never averages: a mean of hand and wall would be a depth at
// which nothing stands, and unknown zeros would pull real values down. The caller must provide
// srcStride * sh bytes, as the length is not checked here.
void ScaleDepthNearest(const uint8_t* src, int sw, int sh, int srcStride, uint16_t* dst, int dw, int dh) {
    for (int y = 0; y < dh; ++y) {
        // Going from 480 rows to 240, target row 10 reads source row 20. The 64-bit product avoids
        // overflow, and the result stays below sh because y is below dh.
        const int sy = int(int64_t(y) * sh / dh);
        const uint8_t* row = src + size_t(sy) * srcStride;
        for (int x = 0; x < dw; ++x) {
            const int sx = int(int64_t(x) * sw / dw);
            dst[size_t(y) * dw + x] = krbo::GetLe16(row + size_t(sx) * 2);  // Z16 is little-endian
        }
    }
}

bool ColourToBgra(uint32_t fourcc, const uint8_t* src, size_t srcLen, int sw, int sh, int srcStride, uint8_t* dst,
                  int dw, int dh) {
    const ColourFormat* f = FindColourFormat(fourcc);
    if (!f || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return false;
    // A stride shorter than a row of pixels would make swscale read into the next row and, at the
    // end, past the buffer.
    if (srcStride < sw * f->bytesPerPixel) return false;
    const size_t planeBytes = size_t(srcStride) * sh;
    // NV12 has a second plane of interleaved chroma with half the rows, rounded up. At 640 x 480
    // with stride 640 that is 307200 + 153600 = 460800 bytes.
    const size_t need = f->av == AV_PIX_FMT_NV12 ? planeBytes + size_t(srcStride) * ((sh + 1) / 2) : planeBytes;
    if (srcLen < need) return false;
    thread_local SwsHolder sws;
    // The context is reused while sizes and formats stay the same; otherwise swscale frees it and
    // returns a new one, so the stored pointer has to be replaced by the result.
    sws.ctx = sws_getCachedContext(sws.ctx, sw, sh, f->av, dw, dh, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
    if (!sws.ctx) return false;
    const uint8_t* planes[4] = {src, nullptr, nullptr, nullptr};
    int strides[4] = {srcStride, 0, 0, 0};
    if (f->av == AV_PIX_FMT_NV12) {
        // The chroma plane follows directly after the luma rows and shares their stride.
        planes[1] = src + planeBytes;
        strides[1] = srcStride;
    }
    uint8_t* out[4] = {dst, nullptr, nullptr, nullptr};
    int outStrides[4] = {dw * 4, 0, 0, 0};
    // swscale returns the number of rows written; anything but the full height counts as a
    // failure.
    return sws_scale(sws.ctx, planes, strides, 0, sh, out, outStrides) == dh;
}

// One capture node streaming through mapped buffers.
struct CV4l2DepthSource::Stream {
    int fd = -1;
    uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    int stride = 0;
    bool streaming = false;
    struct Buffer {
        // MAP_FAILED marks a buffer that is not mapped yet, so the destructor can skip it after a
        // Start that ended halfway.
        void* start = MAP_FAILED;
        size_t length = 0;
    };
    std::vector<Buffer> buffers;
    std::vector<uint8_t> latest;  // the newest picture taken from the driver

    // Cleans up after a partial Start as well as a full one. Streaming stops before the buffers
    // are unmapped, and the descriptor, needed for the stop request, is closed last.
    ~Stream() {
        if (fd >= 0 && streaming) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            Xioctl(fd, VIDIOC_STREAMOFF, &type);
        }
        for (auto& b : buffers)
            if (b.start != MAP_FAILED) munmap(b.start, b.length);
        if (fd >= 0) close(fd);
    }

    // Prepares the node in the order V4L2 asks for: format, buffers, mapping, queueing, then
    // streaming. `want` has to be Z16 or a format from kColourFormats, since the stride check
    // looks it up there. On failure the destructor releases what was acquired.
    bool Start(const std::string& path, uint32_t want, int w, int h) {
        // Non-blocking mode makes an empty queue answer with EAGAIN, which Take needs to know that
        // it has caught up.
        fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            DebugOut("V4L2 open %s failed: %s", path.c_str(), strerror(errno));
            return false;
        }
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = uint32_t(w);
        fmt.fmt.pix.height = uint32_t(h);
        fmt.fmt.pix.pixelformat = want;
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        // A driver may accept the request and still substitute another pixel format, so the
        // returned one is compared.
        if (Xioctl(fd, VIDIOC_S_FMT, &fmt) != 0 || fmt.fmt.pix.pixelformat != want) {
            DebugOut("V4L2 %s does not take the format", path.c_str());
            return false;
        }
        fourcc = want;
        // The driver may also adjust the size. What it returned is kept, and NextFrame scales from
        // it.
        width = int(fmt.fmt.pix.width);
        height = int(fmt.fmt.pix.height);
        stride = int(fmt.fmt.pix.bytesperline);
        const int minStride = want == V4L2_PIX_FMT_Z16 ? width * 2 : width * FindColourFormat(want)->bytesPerPixel;
        if (width <= 0 || height <= 0) return false;
        // A reported stride below the packed row is raised to it: 640 pixels of Z16 need 1280
        // bytes.
        if (stride < minStride) stride = minStride;
        v4l2_requestbuffers req{};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // The driver may grant a different number than the four requested. With two, one buffer
        // can be filled while the other is being copied.
        if (Xioctl(fd, VIDIOC_REQBUFS, &req) != 0 || req.count < 2) {
            DebugOut("V4L2 %s has no mapped buffers", path.c_str());
            return false;
        }
        buffers.resize(req.count);
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (Xioctl(fd, VIDIOC_QUERYBUF, &b) != 0) return false;
            buffers[i].length = b.length;
            buffers[i].start = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
            if (buffers[i].start == MAP_FAILED) return false;
            // The buffers are queued before streaming starts, so the driver has somewhere to put
            // the first pictures.
            if (Xioctl(fd, VIDIOC_QBUF, &b) != 0) return false;
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Xioctl(fd, VIDIOC_STREAMON, &type) != 0) return false;
        streaming = true;
        return true;
    }

    // Takes every picture the driver has ready and keeps the newest; waits
    // until `deadline` for one if none is. False on a time-out or an error.
    bool Take(int64_t deadline) {
        bool got = false;
        for (;;) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (Xioctl(fd, VIDIOC_DQBUF, &b) == 0) {
                // A picture flagged as damaged is not copied, but its buffer still goes back to
                // the driver below.
                if (b.index < buffers.size() && !(b.flags & V4L2_BUF_FLAG_ERROR)) {
                    // When no used size is given, the buffer length stands in; the cap at the
                    // mapped length keeps the copy inside the mapping.
                    size_t n = std::min<size_t>(b.bytesused ? b.bytesused : b.length, buffers[b.index].length);
                    const auto* p = static_cast<const uint8_t*>(buffers[b.index].start);
                    // The copy comes before the buffer is queued again, because from then on the
                    // driver may overwrite it.
                    latest.assign(p, p + n);
                    got = true;
                }
                if (Xioctl(fd, VIDIOC_QBUF, &b) != 0) return false;
                continue;
            }
            // EAGAIN means that no filled buffer is waiting; any other error ends the attempt.
            if (errno != EAGAIN) {
                DebugOut("V4L2 VIDIOC_DQBUF failed: %s", strerror(errno));
                return false;
            }
            // Reached once the queue is empty, so `latest` holds the newest good picture and the
            // older ones have been passed over.
            if (got) return true;
            // Worked out anew on each pass, so interrupted waits and damaged pictures do not
            // extend the deadline.
            const int64_t left = deadline - NowMs();
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, int(left));
            if (r < 0 && errno != EINTR) return false;
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
        }
    }
};

CV4l2DepthSource::CV4l2DepthSource(V4l2DepthPair pair) : m_pair(std::move(pair)) {}

CV4l2DepthSource::~CV4l2DepthSource() {
    Close();
}

bool CV4l2DepthSource::Open(int width, int height) {
    // Releases streams from an earlier Open first, since a node that is still streaming would
    // refuse a new format.
    Close();
    m_width = width;
    m_height = height;
    // Both streams stay local until both have started. If one fails, they are destroyed on return
    // and the members remain null, which makes NextFrame return false.
    auto depth = std::make_unique<Stream>();
    auto colour = std::make_unique<Stream>();
    if (!depth->Start(m_pair.depthNode, V4L2_PIX_FMT_Z16, width, height) ||
        !colour->Start(m_pair.colourNode, m_pair.colourFormat, width, height))
        return false;
    DebugOut("V4L2 depth %s %dx%d, colour %s %dx%d", m_pair.depthNode.c_str(), depth->width, depth->height,
             m_pair.colourNode.c_str(), colour->width, colour->height);
    m_depth = std::move(depth);
    m_colour = std::move(colour);
    return true;
}

bool CV4l2DepthSource::NextFrame(DepthFrame* frame, int timeoutMs) {
    if (!m_depth || !m_colour) return false;
    // Both streams share one deadline, so the wait for depth shortens the wait for colour. A
    // negative time-out counts as 0 and still takes pictures that are ready.
    const int64_t deadline = NowMs() + std::max(0, timeoutMs);
    if (!m_depth->Take(deadline) || !m_colour->Take(deadline)) return false;
    const Stream& d = *m_depth;
    const Stream& c = *m_colour;
    // A short depth picture has to be refused here because ScaleDepthNearest does not check the
    // length; ColourToBgra checks its own input.
    if (d.latest.size() < size_t(d.stride) * d.height) return false;
    frame->width = m_width;
    frame->height = m_height;
    // The time at which both pictures had been taken from the driver, on the steady clock.
    frame->timeMs = NowMs();
    frame->bgra.resize(size_t(m_width) * m_height * 4);
    frame->depthMm.resize(size_t(m_width) * m_height);
    // If the conversion fails, the frame has already been resized and stamped, so its contents
    // must not be used after a false result.
    if (!ColourToBgra(c.fourcc, c.latest.data(), c.latest.size(), c.width, c.height, c.stride, frame->bgra.data(),
                      m_width, m_height))
        return false;
    ScaleDepthNearest(d.latest.data(), d.width, d.height, d.stride, frame->depthMm.data(), m_width, m_height);
    return true;
}

void CV4l2DepthSource::Close() {
    // Destroying a Stream stops it and frees its buffers. Resetting a null pointer does nothing,
    // so Close may be called repeatedly or before Open.
    m_depth.reset();
    m_colour.reset();
}

}  // namespace krdch
