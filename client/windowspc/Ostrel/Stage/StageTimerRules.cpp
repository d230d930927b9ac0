/*
 * Turns plain readings into the stage's reminder texts, line-quality actions and shared-file
 * names. The text and file functions depend only on their arguments and, for dates, the local time
 * zone. StageSignalCheck alone keeps state: its caller feeds it one reading per tick, carries out
 * the returned actions, and reports back when the loss box opens and closes.
 */
#include "StageTimerRules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// Kept as data: types a desktop executes or a web server serving the shared
// files back would run.
constexpr const char* kRefusedShareExtensions[] = {
    ".exe", ".dll", ".bat", ".cmd", ".com", ".scr", ".js", ".vbs", ".sh", ".php", ".phtml", ".php3",
    ".php4", ".php5", ".php6", ".php7", ".phar", ".cgi", ".pl", ".asp", ".aspx", ".jsp",
};

// The lambda takes an unsigned char because tolower is undefined for negative values other than
// EOF, which bytes of UTF-8 names can be where char is signed.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::string StageDurationText(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    // For example, 90061 seconds give 1 day, 1 hour and 1 minute; the odd second is dropped.
    const int64_t days = seconds / 86400, hours = seconds % 86400 / 3600, minutes = seconds % 3600 / 60;
    std::string out;
    if (days) out += std::to_string(days) + "天";
    if (hours) out += std::to_string(hours) + "小时";
    if (minutes) out += std::to_string(minutes) + "分钟";
    // Reached only below 60 seconds, so 0 and negative input both end as "0秒".
    if (out.empty()) out = std::to_string(seconds) + "秒";
    return out;
}

std::string StageLocalDateText(time_t t) {
    if (t == 0) return std::string();
    struct tm lt {};
    if (!localtime_r(&t, &lt)) return std::string();
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
             lt.tm_hour, lt.tm_min, lt.tm_sec);
    return buf;
}

LessonBanner LessonBannerFor(const LessonBannerInput& in) {
    LessonBanner b;
    const char* form = nullptr;
    switch (in.lessonState) {
        case 0: form = "【%s】还没有开始。"; break;
        case 1: form = "【%s】正在试讲。"; break;
        case 3: form = "【%s】已下课。"; break;
        default: break;
    }
    // State 2 and unknown states have no form and return an empty banner with armStart false.
    if (!form) return b;
    std::string text(form);
    // The title is put in by replacement, not by printf, so a percent sign in it stays plain text.
    text.replace(text.find("%s"), 2, in.title);
    if (in.lessonState == 0 || in.lessonState == 1) {
        text += "\n预定开始时间：" + StageLocalDateText(in.plannedStart) + "　预定时长：" +
                std::to_string(in.plannedMinutes) + "分钟";
        if (in.secondsToStart > 0) text += "\n距开始上课还有 " + StageDurationText(in.secondsToStart) + "。";
        if (in.teacher) {
            if (in.secondsToStart < 1) {
                text += "\n\n上课时间过了！请点【开始】按钮立即开始上课。";
            } else {
                // Armed in a trial as well as before the lesson; only the hint about a trial is
                // limited to state 0.
                b.armStart = true;
                if (in.lessonState == 0) text += "\n\n在预定开始时间之前，您可以点【开始】按钮进行试讲。";
            }
        }
    }
    b.text = std::move(text);
    return b;
}

SignalActions StageSignalCheck::Tick(const SignalReading& r) {
    SignalActions a;
    if (r.teacherInClass) {
        if (r.level <= kBadLevel) {
            // The test is "more than", so 60 bad ticks pass quietly and the 61st acts. The count
            // restarts even if the box is then held back, which puts the next chance 61 bad ticks
            // later. A good tick clears the count, while ticks without a teacher in class leave it
            // as it is.
            if (++m_nBadTicks > kBadTicks) {
                m_nBadTicks = 0;
                // The open flag is not set here; the caller does that through SetLossBoxOpen when
                // it shows the box.
                if (!m_bLossBoxOpen && !m_bPortPending && !r.tcpMedia) a.lossBox = true;
            }
        } else {
            m_nBadTicks = 0;
        }
    }
    // The last level starts at -1, so a first reading of 0 or more is reported.
    if (r.level != m_nLastLevel) {
        a.showLevel = true;
        a.level = r.level;
        m_nLastLevel = r.level;
    }
    // Ticks without expected media, or already on TCP, neither add failures nor clear them. Both
    // endings drop the pending flag and nothing raises it again, so askTcp is given at most once
    // per object.
    if (m_bPortPending && !r.tcpMedia && r.mediaExpected) {
        if (r.portReachable) {
            m_bPortPending = false;
            m_nPortFailures = 0;
        } else if (++m_nPortFailures >= kPortFailures) {
            m_nPortFailures = 0;
            m_bPortPending = false;
            m_bTcpAsked = true;
            a.askTcp = true;
        }
    }
    return a;
}

void StageSignalCheck::LossBoxClosed() {
    m_bLossBoxOpen = false;
    m_nBadTicks = 0;
}

std::string ShareFileName(const std::string& path) {
    // Both separators count, so "C:\a\b.txt" and "/a/b.txt" each give "b.txt".
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ShareFileExtension(const std::string& path) {
    const std::string name = ShareFileName(path);
    // Only the last dot counts: "x.tar.gz" gives ".gz". Cutting the folders first keeps "a.b/c"
    // without an extension.
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool IsRefusedShareFile(const std::string& path) {
    // The table is in lower case and compared exactly, so the extension is lowered first:
    // "Setup.EXE" matches ".exe".
    const std::string ext = Lower(ShareFileExtension(path));
    if (ext.empty()) return false;
    for (const char* refused : kRefusedShareExtensions)
        if (ext == refused) return true;
    return false;
}

std::string ShareRemotePath(uint32_t uid, uint32_t t, const std::string& path) {
    // Uid 12, t 1000 and "/a/b.PDF" give "/12/1000.PDF": the local name is left out and the
    // extension keeps its case.
    return "/" + std::to_string(uid) + "/" + std::to_string(t) + ShareFileExtension(path);
}
