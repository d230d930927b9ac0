/*
 * Plays a lesson file by sending its records as UDP datagrams at the pace they were recorded. The
 * play thread runs Player, which takes control messages, reads one record per turn and puts it
 * into the video or the audio queue; a sender thread per queue waits out each record's duration
 * and sends it. Recorded commands skip the queues and go over the control link at once, as do
 * status reports. The threads share the context's stop signal, the queues and a count of
 * unfinished records per sender. Setup has to finish before Run, and Cleanup follows in either
 * case, because the senders point into the Player object.
 */
#include "LessonFilePlay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DualQueue.h"
#include "EduFileOps.h"
#include "KRCommon.h"
#include "KRLog.h"
#include "KRMsgPack.h"
#include "KRSocketAddr.h"
#include "KRThread.h"
#include "LessonFileControl.h"

namespace {

const char* const kModule = "LessonFileService";

// The slot size the queues are made with: a record head and payload.
constexpr int kPackSize = static_cast<int>(EDU_PACK_SLOT_SIZE) - 16;

// These texts travel in path2 of the status record, so their exact wording is part of what the
// control side receives.
const char* const kStatusOpen = "open filed...";
const char* const kStatusHead = "read head filed...";
const char* const kStatusVersion = " file version check failed...";
const char* const kStatusSeek = "seek key filed...";
const char* const kStatusEnd = "play end...";

// Socket, destination and queue are filled in before the sender's thread starts and are left alone
// while it runs, so they need no lock. Only inFlight changes on both sides: the play thread raises
// it and the sender lowers it.
struct Sender {
    LessonPlayContext* ctx = nullptr;
    DualQueue* queue = nullptr;
    int sock = -1;
    sockaddr_in dest{};
    bool audio = false;
    // Records queued and not yet handled: the stream has drained at 0.
    std::atomic<int> inFlight{0};
};

// The file head without the console line ReadFileHead prints.
bool ReadFileHeadQuiet(FILE* fp, EduFileHead* head) {
    uint8_t bytes[EDU_FILE_HEAD_SIZE];
    if (std::fread(bytes, 1, sizeof(bytes), fp) != sizeof(bytes)) return false;
    *head = DecodeFileHead(bytes);
    return true;
}

AVPackHead SlotHead(const unsigned char* slot) {
    return DecodeAVPackHead(slot);
}

void SendDatagram(const Sender& s, const void* data, size_t len) {
    // A failed send (no receiver, too large for UDP) loses only this record.
    sendto(s.sock, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&s.dest), sizeof(s.dest));
}

// Sleeps what is left of the record's duration since the previous send;
// false when the service stops meanwhile.
bool Pace(Sender& s, uint32_t last, int16_t duration) {
    // Time is measured from the previous send: with a duration of 40 ms and 15 ms gone, 25 ms are
    // slept. A late record goes out at once, as does one with a duration of zero or less. The
    // unsigned difference stays right when the 32-bit tick wraps between two sends.
    if (last == 0) return true;
    const int64_t elapsed = static_cast<int64_t>(static_cast<uint32_t>(GetMsTick() - last));
    if (elapsed < duration) return s.ctx->stop.SleepFor(static_cast<uint32_t>(duration - elapsed));
    return true;
}

uint32_t Tick() {
    const uint32_t t = GetMsTick();
    return t == 0 ? 1 : t;  // 0 means "no previous send"
}

int VideoSend(void* user) {
    Sender& s = *static_cast<Sender*>(user);
    uint32_t last = 0;
    for (;;) {
        unsigned char* slot = GetFullPack(s.queue);
        if (!slot) continue;
        const AVPackHead h = SlotHead(slot);
        // After a stop the loop goes on taking slots and returning them unsent, so the queue
        // empties quickly and the end slot behind them is reached.
        const bool stopping = s.ctx->stop.IsSet();
        switch (h.byKind) {
            case EDU_KIND_MAIN_VIDEO:
            case EDU_KIND_VICE_VIDEO:
            case EDU_KIND_STREAM:
            case EDU_KIND_VIDEO:
                // A stop during the wait drops the record.
                if (!stopping && Pace(s, last, h.shDuration)) {
                    SendDatagram(s, slot, AVPACK_HEAD_SIZE + h.unLength);
                    last = Tick();
                }
                break;
            case EDU_KIND_RESTART:
                // The first record after a marker goes out without waiting, since its duration
                // says nothing about the gap to the playback before it.
                last = 0;
                break;
            default:
                break;
        }
        // The slot may be refilled as soon as it is returned, which is why the test below uses the
        // copied head. Counting down last means that 0 is seen only when the record is completely
        // dealt with.
        PutEmptyPack(s.queue, slot);
        s.inFlight.fetch_sub(1);
        if (h.byKind == EDU_KIND_END) return 0;
    }
}

int AudioSend(void* user) {
    Sender& s = *static_cast<Sender*>(user);
    uint32_t last = 0;
    uint64_t played = 0;
    uint32_t lastSecond = 0;
    for (;;) {
        unsigned char* slot = GetFullPack(s.queue);
        if (!slot) continue;
        const AVPackHead h = SlotHead(slot);
        const bool stopping = s.ctx->stop.IsSet();
        if (IsEduAudioKind(h.byKind) && !stopping && Pace(s, last, h.shDuration)) {
            SendDatagram(s, slot, AVPACK_HEAD_SIZE + h.unLength);
            played += PackDurationMs(h);
            // A progress head goes out only when the full second changes: 1980 ms plus a record of
            // 40 ms makes 2020 ms and reports second 2. Playback time thus follows the audio sent,
            // not the video.
            const uint32_t second = static_cast<uint32_t>(played / 1000);
            if (second != lastSecond) {
                lastSecond = second;
                const AVPackHead progress = MakeProgressHead(second);
                SendDatagram(s, &progress, sizeof(progress));
            }
            last = Tick();
        } else if (h.byKind == EDU_KIND_RESTART && !stopping) {
            // The marker carries the audio time skipped before the key record.
            played = h.unSrcUid;
            last = 0;
            // All bits set is far above an ordinary count of seconds, so this head can be told
            // apart from a real playback time.
            const AVPackHead progress = MakeProgressHead(0xFFFFFFFFu);
            SendDatagram(s, &progress, sizeof(progress));
        }
        PutEmptyPack(s.queue, slot);
        s.inFlight.fetch_sub(1);
        if (h.byKind == EDU_KIND_END) return 0;
    }
}

// Given to both sender threads as their close callback. The stop signal belongs to the shared
// context, so setting it for one sender also ends the other one's waits and the Run loop.
void SenderClose(void* user) {
    static_cast<Sender*>(user)->ctx->stop.Set();
}

// Apart from the two Sender members, everything here is used by the play thread alone and has no
// lock. The sender threads hold pointers to m_video and m_audio, so the object must outlive them.
class Player {
public:
    explicit Player(LessonPlayContext* ctx)
        : m_ctx(ctx), m_videoThread("VideoSend"), m_audioThread("AudioSend") {}

    bool Setup();
    void Run();
    // Stops the senders and frees the queues and buffers; false when a
    // sender did not return, which then keeps this object and the context.
    bool Cleanup();

private:
    void StartPlayback(const LessonFileMessage& msg);
    void ReadNextRecord();
    void EndOfFile();
    void CloseFile();
    void QueueMarkers(uint32_t startMs);
    void Queue(Sender& s, const AVPackHead& head, const uint8_t* payload);
    void SendCommandRecord(uint32_t len);
    void SendStatus(const char* text, const char* param);
    bool Drained() const { return m_video.inFlight.load() == 0 && m_audio.inFlight.load() == 0; }

    LessonPlayContext* m_ctx;
    CKRThread m_videoThread;
    CKRThread m_audioThread;
    Sender m_video;
    Sender m_audio;
    // Holds the payload of the record read last; the next read overwrites it, so Queue and
    // SendCommandRecord copy out of it.
    uint8_t* m_payload = nullptr;
    uint8_t* m_reply = nullptr;
    FILE* m_fp = nullptr;
    bool m_playing = false;
    bool m_paused = false;
    // Set when reading has reached the end while queued records may still be waiting. Run reports
    // the end once both senders have drained.
    bool m_ending = false;
    // Kept after the start, because a resumed playback queues its markers with this value again.
    uint32_t m_startMs = 0;
    // One gate per video kind (1, 3 and 5), closed at each new start and opened by that kind's
    // first key record.
    bool m_gate1 = false, m_gate3 = false, m_gate5 = false;
    // Outlives the open file, since the end of playback is reported after the file has been
    // closed.
    std::string m_statusPath;
};

// The address the main program's media client binds, as the base library
// reports it to both programs (host order); 0 when there is none.
uint32_t ExportAddress() {
    const std::string text = single_GetExportIp();
    in_addr a{};
    // Text that is not a dotted IPv4 address gives 0 as well, the same as no address at all.
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
    return ntohl(a.s_addr);
}

// Datagrams go to the export address and leave from it too: the playback
// endpoint takes only datagrams whose source is its own address. Without
// one they go where the control client is.
bool OpenSender(Sender& s, LessonPlayContext* ctx, bool audio, uint32_t exportIp) {
    s.ctx = ctx;
    s.audio = audio;
    s.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.sock < 0) return false;
    // Addresses are kept in host order until the final htonl. Without a client address the
    // datagrams stay on this machine.
    uint32_t destIp = ctx->destIp ? ctx->destIp : INADDR_LOOPBACK;
    if (exportIp) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(exportIp);
        // The local port is left at 0, so the system picks one. The export address becomes the
        // destination only if the bind succeeded; otherwise the socket stays unbound and sends to
        // the address chosen above.
        if (bind(s.sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0)
            destIp = exportIp;
        else
            KRLOG(kModule, 6, "cannot send from the export address: %s\n", strerror(errno));
    }
    uint16_t port;
    if (audio) {
        port = ctx->smallPorts ? AVCOMMN_SMALL_AUDIO_PORT : AVCOMMN_AUDIO_PORT;
        KRLOG(kModule, 0,
              ctx->smallPorts ? "Edu process use AVCOMMN_SMALL_AUDIO_PORT!\n"
                              : "Edu process use AVCOMMN_AUDIO_PORT!\n");
        // A port given in the context wins over both defaults. The log line above names the
        // default even then.
        if (ctx->audioPort) port = ctx->audioPort;
    } else {
        port = ctx->smallPorts ? AVCOMMN_SMALL_VIDEO_PORT : AVCOMMN_VEDIO_PORT;
        KRLOG(kModule, 0,
              ctx->smallPorts ? "Edu process use AVCOMMN_SMALL_VIDEO_PORT!\n"
                              : "Edu process use AVCOMMN_VEDIO_PORT!\n");
        if (ctx->videoPort) port = ctx->videoPort;
    }
    s.dest.sin_family = AF_INET;
    s.dest.sin_port = htons(port);
    s.dest.sin_addr.s_addr = htonl(destIp);
    return true;
}

// A failure returns at once and frees nothing: PlayThread calls Cleanup in either case, and that
// copes with null pointers, sockets at -1 and threads that were not started.
bool Player::Setup() {
    m_payload = static_cast<uint8_t*>(std::malloc(LESSONPLAY_BUFFER_LEN));
    // Four bytes longer than the payload buffer, for the type that SendCommandRecord puts in front
    // of a packet.
    m_reply = static_cast<uint8_t*>(std::malloc(LESSONPLAY_BUFFER_LEN + sizeof(int32_t)));
    if (!m_payload || !m_reply) {
        EduConsolePrint("malloc failed! %d\n", 1135);
        return false;
    }
    const uint32_t exportIp = ExportAddress();
    if (!exportIp) KRLOG(kModule, 6, "no export address, playing to the control client's address\n");
    if (!OpenSender(m_video, m_ctx, false, exportIp)) {
        EduConsolePrint("socket video open failed!\n");
        return false;
    }
    if (!OpenSender(m_audio, m_ctx, true, exportIp)) {
        EduConsolePrint("socket audio open failed!\n");
        return false;
    }
    m_video.queue = CreateDualQueue(LESSONPLAY_VIDEO_SLOTS, kPackSize, true);
    if (!m_video.queue) {
        KRLOG(kModule, 6, "Create DualQue for Video Failed!\n");
        return false;
    }
    m_audio.queue = CreateDualQueue(LESSONPLAY_AUDIO_SLOTS, kPackSize, true);
    if (!m_audio.queue) {
        KRLOG(kModule, 6, "Create DualQue for Audio Failed!\n");
        return false;
    }
    // The threads come last, because they use their queue and socket as soon as they run.
    if (!m_videoThread.Start(VideoSend, SenderClose, &m_video) ||
        !m_audioThread.Start(AudioSend, SenderClose, &m_audio)) {
        return false;
    }
    return true;
}

bool Player::Cleanup() {
    // Senders end cooperatively: the stop skips what they still hold, the
    // end slot makes them return.
    m_ctx->stop.Set();
    bool joined = true;
    for (Sender* s : {&m_video, &m_audio}) {
        CKRThread& th = s == &m_video ? m_videoThread : m_audioThread;
        if (th.IsActive()) {
            unsigned char* slot = GetEmptyPack(s->queue);
            if (slot) {
                AVPackHead end{};
                end.byKind = EDU_KIND_END;
                EncodeAVPackHead(end, slot);
                // The end slot is counted like a record. If the count is not 0 after Close, the
                // sender has not worked through to it and is taken as still running.
                s->inFlight.fetch_add(1);
                PutFullPack(s->queue, slot);
            }
            th.Close();
            if (s->inFlight.load() != 0) joined = false;
        }
    }
    // A second loop, because joined is final only after both threads were closed. One sender that
    // did not return keeps both queues alive.
    for (Sender* s : {&m_video, &m_audio}) {
        if (s->sock >= 0) close(s->sock);
        s->sock = -1;
        // A sender that did not return keeps its queue.
        if (joined && s->queue) DestroyDualQueue(&s->queue);
    }
    CloseFile();
    // These can go even if a sender is still running, since the senders read only from queue
    // slots.
    std::free(m_payload);
    std::free(m_reply);
    m_payload = m_reply = nullptr;
    return joined;
}

void Player::CloseFile() {
    if (m_fp) fclose(m_fp);
    m_fp = nullptr;
}

// Each turn takes at most one message and reads at most one record, so a new order takes effect
// between two records. A message type other than play, stop or pause ends the loop.
void Player::Run() {
    LessonFileMessage msg;
    for (;;) {
        if (m_ctx->stop.IsSet()) return;
        if (m_ctx->queue->Receive(&msg) == 0) {
            if (msg.type == LESSONFILE_MSG_PLAY) {
                StartPlayback(msg);
            } else if (msg.type == LESSONFILE_MSG_STOP) {
                // Records already queued are still sent. Clearing m_ending keeps a stopped
                // playback from being reported as played to its end.
                CloseFile();
                m_playing = false;
                m_ending = false;
            } else if (msg.type == LESSONFILE_MSG_PAUSE) {
                m_paused = true;
            } else {
                return;
            }
        }
        if (m_playing) {
            ReadNextRecord();
            continue;
        }
        // With nothing to read the loop checks for messages every 40 ms; the stop signal ends the
        // sleep early.
        m_ctx->stop.SleepFor(40);
        // Only this thread raises the counts, so once both are 0 they stay there, and the status
        // cannot be sent ahead of the last records.
        if (m_ending && Drained()) {
            m_ending = false;
            SendStatus(kStatusEnd, "1");
        }
    }
}

void Player::StartPlayback(const LessonFileMessage& msg) {
    if (m_paused) {
        // Resume: the open file goes on from where reading stands.
        m_paused = false;
        m_playing = true;
        QueueMarkers(m_startMs);
        return;
    }
    char path[LESSONFILE_PATH_LEN];
    // The precision limits how much of msg.path is read, so a path that fills its field without a
    // terminator is not read past the buffer length.
    std::snprintf(path, sizeof(path), "%.*s", static_cast<int>(sizeof(path) - 1), msg.path);
    CloseFile();
    KRLOG(kModule, 4, "Order programme edu: %s", path);
    m_fp = std::fopen(path, "rbe");
    if (!m_fp) {
        SendStatus(kStatusOpen, "0");
        KRLOG(kModule, 6, "Canot open edu file: %s for user!\n", path);
        return;
    }
    m_statusPath = path;
    EduFileHead head;
    if (!ReadFileHeadQuiet(m_fp, &head)) {
        SendStatus(kStatusHead, "0");
        KRLOG(kModule, 6, "EDU File head invalid, %s!\n", path);
        CloseFile();
        return;
    }
    if (head.Version != EDU_FILE_VERSION) {
        EduConsolePrint("file version check failed!\n");
        SendStatus(kStatusVersion, "0");
        KRLOG(kModule, 6, "Check edu file %s file version!\n", path);
        CloseFile();
        return;
    }
    m_gate1 = m_gate3 = m_gate5 = false;
    AVPackHead key;
    bool atKey = false;
    // The result is the audio time before the found record in milliseconds, or negative on
    // failure. m_payload receives the payload of the record described by key.
    const int audioMs = FindKeyPack(static_cast<uint32_t>(msg.percent), head.PackCnt, &key, m_payload,
                                    LESSONPLAY_BUFFER_LEN, m_fp, &atKey);
    if (audioMs < 0) {
        SendStatus(kStatusSeek, "0");
        KRLOG(kModule, 6, "Find Key Pack Failed, %s!\n", path);
        CloseFile();
        return;
    }
    m_startMs = static_cast<uint32_t>(audioMs);
    // The markers must enter the queues before the first record, so that each sender drops its old
    // timing and the audio side takes over the new start time first.
    QueueMarkers(m_startMs);
    // At a key the file stands on it and reading queues it, once. Without a
    // key after the start the file stands at its end, and the last record
    // the search read is what is shown.
    if (!atKey && AVPACK_HEAD_SIZE + key.unLength <= EDU_PACK_SLOT_SIZE) Queue(m_video, key, m_payload);
    m_playing = true;
}

// The time travels in unSrcUid, a field the marker does not need for a source. The audio sender
// continues counting from it; the video sender only resets its pacing.
void Player::QueueMarkers(uint32_t startMs) {
    AVPackHead marker{};
    marker.byKind = EDU_KIND_RESTART;
    marker.unSrcUid = startMs;
    Queue(m_audio, marker, nullptr);
    Queue(m_video, marker, nullptr);
}

// Callers must have checked that head and payload fit a slot, because the copy does not. Markers
// pass a null payload. If no slot is to be had, the record is dropped.
void Player::Queue(Sender& s, const AVPackHead& head, const uint8_t* payload) {
    unsigned char* slot = GetEmptyPack(s.queue);
    if (!slot) return;
    EncodeAVPackHead(head, slot);
    if (payload && head.unLength) std::memcpy(slot + AVPACK_HEAD_SIZE, payload, head.unLength);
    // Counting before handing over matters: the sender might otherwise finish the record first and
    // take the count below zero, and Drained could report 0 with a record still queued.
    s.inFlight.fetch_add(1);
    PutFullPack(s.queue, slot);
}

void Player::EndOfFile() {
    m_playing = false;
    m_ending = true;
    CloseFile();
}

void Player::ReadNextRecord() {
    uint8_t bytes[AVPACK_HEAD_SIZE];
    if (!m_fp || std::fread(bytes, 1, sizeof(bytes), m_fp) != sizeof(bytes)) {
        EndOfFile();
        return;
    }
    AVPackHead h = DecodeAVPackHead(bytes);
    // The length is tested before the read, which would otherwise overrun m_payload. An unknown
    // kind or a torn record ends playback like the regular end of the file, because the position
    // of the next record is no longer certain.
    if (!IsEduFileKind(h.byKind) ||
        h.unLength > LESSONPLAY_BUFFER_LEN || std::fread(m_payload, 1, h.unLength, m_fp) != h.unLength) {
        EndOfFile();
        return;
    }
    // Commands leave before the slot check, as they do not pass through a queue and may be larger
    // than a slot.
    if (h.byKind == EDU_KIND_COMMAND) {
        SendCommandRecord(h.unLength);
        return;
    }
    // The payload has already been read, so the file stands on the next record and playback goes
    // on without this one.
    if (AVPACK_HEAD_SIZE + h.unLength > EDU_PACK_SLOT_SIZE) {
        KRLOG(kModule, 6, "pack too large for a slot: kind %d, %u bytes!\n", h.byKind, h.unLength);
        return;
    }
    const bool key = IsH264KeyPrefix(m_payload, h.unLength);
    switch (h.byKind) {
        case EDU_KIND_MAIN_VIDEO:
            // Records before the first key of their kind are dropped, since a decoder cannot start
            // in the middle of a picture sequence. After that, all of them pass. The stream kind
            // below has no gate.
            if (!m_gate1 && !key) return;
            m_gate1 = true;
            if (AVPackMediaType(h) == AVMEDIA_AV)
                h.byMediaType = static_cast<uint8_t>((h.byMediaType & 0xC1) | 1);
            Queue(m_video, h, m_payload);
            return;
        case EDU_KIND_VICE_VIDEO:
            if (!m_gate3 && !key) return;
            m_gate3 = true;
            Queue(m_video, h, m_payload);
            return;
        case EDU_KIND_VIDEO:
            if (!m_gate5 && !key) return;
            m_gate5 = true;
            Queue(m_video, h, m_payload);
            return;
        case EDU_KIND_STREAM:
            Queue(m_video, h, m_payload);
            return;
        case EDU_KIND_AUDIO:
        case EDU_KIND_AUDIO2:
            Queue(m_audio, h, m_payload);
            return;
        default:
            return;
    }
}

// A recorded terminal command goes to the main program at once, unpaced:
// the i32 5 and the message packet, which must frame itself exactly.
void Player::SendCommandRecord(uint32_t len) {
    KRMsgPack pack;
    if (len < sizeof(pack)) {
        KRLOG(kModule, 6, "command pack too short: %u bytes!\n", len);
        return;
    }
    std::memcpy(&pack, m_payload, sizeof(pack));
    // The length stated by the packet must equal the record's length, so the receiver does not get
    // a packet with bytes missing or left over.
    if (pack.PackLen() != len) {
        KRLOG(kModule, 6, "command pack length %u in a record of %u bytes!\n", pack.PackLen(), len);
        return;
    }
    const int32_t type = LESSONFILE_REPLY_DATA;
    std::memcpy(m_reply, &type, sizeof(type));
    // Fits because ReadNextRecord has limited len to LESSONPLAY_BUFFER_LEN and m_reply has room
    // for the type as well.
    std::memcpy(m_reply + sizeof(type), m_payload, len);
    m_ctx->link->Send(m_reply, sizeof(type) + len);
}

// Reports go out as a play command record: the file in path1, the text in path2, and "1" for a
// finished playback or "0" for a failed start. Strings too long for their field are cut.
void Player::SendStatus(const char* text, const char* param) {
    LessonFileCommand rec{};
    rec.type = LESSONFILE_CMD_PLAY;
    std::snprintf(rec.path1, sizeof(rec.path1), "%s", m_statusPath.c_str());
    std::snprintf(rec.path2, sizeof(rec.path2), "%s", text);
    std::snprintf(rec.param, sizeof(rec.param), "%s", param);
    m_ctx->link->SendRecord(rec);
}

}  // namespace

void PlayStopSignal::Set() {
    {
        // Setting the flag under the lock closes the gap in which a sleeper has tested it but does
        // not wait yet and would miss the wake-up. notify_all is needed because both senders and
        // the play thread may be waiting.
        std::lock_guard<std::mutex> lk(m_mtx);
        m_stop = true;
    }
    m_cv.notify_all();
}

bool PlayStopSignal::SleepFor(uint32_t ms) {
    std::unique_lock<std::mutex> lk(m_mtx);
    // True after the full time, false when stopped, and false at once if the stop was set before.
    // The predicate sends a spurious wake-up back to sleep.
    return !m_cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

// Shares the kind of a restart marker and differs from it by its media type. The value is in
// unSrcUid and there is no payload.
AVPackHead MakeProgressHead(uint32_t seconds) {
    AVPackHead h{};
    h.byMediaType = AVMEDIA_PROGRESS;
    h.byKind = EDU_KIND_RESTART;
    h.unLength = 0;
    h.unSrcUid = seconds;
    return h;
}

int PlayThread(void* user) {
    auto* ctx = static_cast<LessonPlayContext*>(user);
    // Made on the heap because it may have to outlive this function: if a sender did not return,
    // the object stays allocated for it and ended is not set. Otherwise ended is the last access
    // to the context, after the Player is gone.
    auto* player = new Player(ctx);
    if (player->Setup()) player->Run();
    if (player->Cleanup()) {
        delete player;
        ctx->ended = true;
    }
    return 0;
}
