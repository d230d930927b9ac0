#pragma once
// The stage's reminders and background checks as plain rules: the lesson
// status box's text, the line-quality and media-port check, and what a
// shared-file upload may send. Qt-free, so tests drive them as tables.
#include <cstdint>
#include <ctime>
#include <string>

// Whole days, hours and minutes ("1天1小时1分钟"), each only when not 0;
// the seconds ("45秒") when none of them was written.
std::string StageDurationText(int64_t seconds);
// Local "YYYY-MM-DD hh:mm:ss"; empty for 0 (no planned start).
std::string StageLocalDateText(time_t t);

struct LessonBannerInput {
    bool teacher = false;
    int lessonState = 0;  // 0 not started, 1 trial, 2 in class, 3 ended
    std::string title;
    time_t plannedStart = 0;
    int plannedMinutes = 0;
    int64_t secondsToStart = 0;
};
struct LessonBanner {
    std::string text;       // empty: no box
    bool armStart = false;  // the planned start is ahead: arm the lesson start
};
LessonBanner LessonBannerFor(const LessonBannerInput& in);

// The line-quality check: counts bad upload ticks on a teacher in class and
// watches whether the media ports are reachable until they are, or until
// TCP media is asked for after the third failed reading.
struct SignalReading {
    bool teacherInClass = false;
    int level = 0;            // up-link level on a teacher in class, else down-link
    bool portReachable = false;
    bool tcpMedia = false;    // the terminal already runs its media over TCP
    // Media flows (the room is in class): only then does missing relay
    // feedback say anything about the port.
    bool mediaExpected = true;
};
struct SignalActions {
    bool showLevel = false;   // "doSignalStrength" with `level`
    int level = 0;
    bool lossBox = false;     // the bad-network box
    bool askTcp = false;      // ask the server for TCP media and tell the user
};
class StageSignalCheck {
public:
    static constexpr int kBadLevel = 2;       // this level or below is bad
    static constexpr int kBadTicks = 60;      // more bad ticks than this give the box
    static constexpr int kPortFailures = 3;   // failed port readings before TCP media

    SignalActions Tick(const SignalReading& r);
    // The loss box was shown by the caller and has been closed: counting
    // starts again.
    void LossBoxClosed();
    void SetLossBoxOpen(bool open) { m_bLossBoxOpen = open; }
    bool PortCheckPending() const { return m_bPortPending; }
    // Set once TCP media was asked for: the next close flips the
    // configured download mode.
    bool TcpMediaAsked() const { return m_bTcpAsked; }
    int BadTicks() const { return m_nBadTicks; }

private:
    int m_nBadTicks = 0;
    int m_nLastLevel = -1;
    bool m_bLossBoxOpen = false;
    bool m_bPortPending = true;
    int m_nPortFailures = 0;
    bool m_bTcpAsked = false;
};

// Whether a shared file is refused by its name's extension (any case):
// types a desktop executes or a web server runs.
bool IsRefusedShareFile(const std::string& path);
// The extension of the file's name (with its dot), not of its folders;
// empty without one.
std::string ShareFileExtension(const std::string& path);
// The file's name without its folders.
std::string ShareFileName(const std::string& path);
// "/<uid>/<t><ext>", below the shared-files root.
std::string ShareRemotePath(uint32_t uid, uint32_t t, const std::string& path);

// Timer ids nothing starts; the stage only ever kills them.
constexpr unsigned kReservedTimer17 = 17, kReservedTimer23 = 23, kReservedTimer35 = 35;
// How long after the opening a running desktop show is taken up again.
constexpr int kDesktopShowResumeMs = 2000;
