#pragma once
// Courseware transcoding: the job record, the converter's command lines and
// output lines, and the queries of the "coursesFile" web steps. Texts are
// UTF-8; paths use '/'.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One file to convert. The stage window makes it; the queue owns it while it
// is queued, the worker while it runs, and the stage window again from the
// status-2 message on.
struct TranscodeJob {
    std::string pszSource;
    std::string pszOutput;  // set by the worker: "<source folder>/<key>.ts"
    std::string pszFileName;
    std::string pszRemark;
    uint8_t byType = 0;
    uint8_t bVideo = 0;    // 1 video and audio, 0 audio only
    uint8_t byStatus = 0;  // TRANSCODE_DONE, _FAILED or _CANCELLED
    uint32_t unKey = 0;    // 0: the worker picks one
    // Written by the worker while the stage window may read them.
    std::atomic<int32_t> nDuration{0};
    std::atomic<int32_t> nEncodeTime{0};
};

// byStatus of an ended job.
enum : uint8_t {
    TRANSCODE_DONE = 1,
    TRANSCODE_FAILED = 2,
    TRANSCODE_CANCELLED = 3,
};

// wParam of WM_TRANSCODE_STATUS (lParam the job). While the job runs (1 and
// 3) the receiver reads only unKey, pszOutput, nDuration and nEncodeTime.
enum : uintptr_t {
    TRANSCODE_STATUS_STARTED = 1,
    TRANSCODE_STATUS_ENDED = 2,  // the job is the receiver's now
    TRANSCODE_STATUS_PROGRESS = 3,
};

namespace transcode {

// The converter's arguments (argv[0] not included), one element each.
std::vector<std::string> ConverterArguments(bool video, const std::string& source, const std::string& output);

// "<folder of source>/<key>.ts"; "." stands for a source without a folder,
// and an output that would begin with '-' gets "./" in front, so that it is
// never read as an option.
std::string OutputPathFor(const std::string& source, uint32_t key);

// What one output line of the converter says.
enum class LineKind { Other, Success, Duration, EncodeTime, Failure, Complete };
struct ConverterLine {
    LineKind kind = LineKind::Other;
    int32_t value = 0;  // the number after "Duration=" / "encode_time=", or
                        // the line's leading number for "Process complete x!"
};
ConverterLine ParseConverterLine(std::string_view line);

// Cuts a byte stream into whole lines ('\n', with a '\r' before it dropped);
// a partial line waits for the next Feed.
class LineSplitter {
public:
    template <class Fn>
    void Feed(const char* data, size_t n, Fn&& onLine) {
        for (size_t i = 0; i < n; ++i) {
            if (data[i] == '\n') {
                if (!m_partial.empty() && m_partial.back() == '\r') m_partial.pop_back();
                onLine(std::string_view(m_partial));
                m_partial.clear();
            } else if (m_partial.size() < kMaxLine) {
                m_partial.push_back(data[i]);
            }
        }
    }
    // The unterminated rest at the end of the stream, if any.
    template <class Fn>
    void Finish(Fn&& onLine) {
        if (!m_partial.empty()) onLine(std::string_view(m_partial));
        m_partial.clear();
    }

private:
    static constexpr size_t kMaxLine = 4096;  // a longer line is cut, not stored whole
    std::string m_partial;
};

}  // namespace transcode

namespace lessonweb {

// The four "coursesFile" steps. Name and remark are cut to 76 bytes and
// percent-encoded; the remote path is percent-encoded.
std::string CoursesFileAddQuery(const char* api, int type, const std::string& fileName, const std::string& remark,
                                uint32_t cid, uint32_t lid, uint32_t tid, const char* digest);
std::string CoursesFileEncodeQuery(const char* api, uint32_t id, uint32_t cid, uint32_t tid, const char* digest);
std::string CoursesFileUpQuery(const char* api, uint32_t id, uint32_t length, uint32_t fileSize, uint32_t cid,
                               uint32_t tid, const char* digest);
std::string CoursesFileCompleteQuery(const char* api, uint32_t id, const std::string& remotePath, uint32_t fileSize,
                                     uint32_t cid, uint32_t tid, const char* digest);

}  // namespace lessonweb
