/*
 * Decides by calculation alone how the stage is arranged, which buttons and words it shows, and
 * which links and chat markup may pass. The ComputeStageLayout that takes a struct starts from the
 * plain one and adds what the display mode and the lesson's state change. The link checks rest on
 * SplitUrl, and SanitizeChatHtml relies on it through HttpHostOf before it lets a picture in.
 * Results depend only on the arguments, so nothing has to be set up first.
 */
#include "StageRules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "WinUtility.h"

bool IsOneShotStageTimer(unsigned id) {
    switch (id) {
        case ID_TIMER_CHECK_REMAIN_TIME:
        case ID_TIMER_SIGNAL_STRENGTH:
        case ID_TIMER_MEMBER_LIST:
        case ID_TIMER_SEND_WINDOW_VIDEO:
            return false;
        // An id not listed above counts as one-shot, so a new repeating timer has to be added to
        // the list.
        default:
            return true;
    }
}

// A teacher's or student's client area of 1000 x 660 gives vh 240, lh 180, cw 278, rw 722, bw 243
// and bh 444.
StageLayout ComputeStageLayout(int width, int height, bool teacher, bool teacherAnswers) {
    constexpr int kVideoBorder = 4, kVideoTitle = 20;
    constexpr double kVideoAspect = 0.8;
    StageLayout l;
    const int w = width < kStageMinClientWidth ? kStageMinClientWidth : width;
    l.clientWidth = w;
    // Two video rows and three quarters of one for the chat and bulletin.
    l.vh = static_cast<int>(height / 2.75);
    // Taken as the remainder, so what vh lost in rounding lands here and the three rows add up to
    // the height exactly.
    l.lh = height - 2 * l.vh;
    // The picture's height is the row less border and title, 216 for a row of 240; divided by 0.8
    // it is 270 wide, and the borders on both sides make 278.
    l.cw = static_cast<int>((l.vh - kVideoBorder - kVideoTitle) / kVideoAspect + 0.5) + 2 * kVideoBorder;
    l.rw = w - l.cw;
    l.bw = l.lh * 135 / 100;
    // The tools strip starts here and is 38 high, so it ends at 2 * vh + 2, just where chat and
    // bulletin begin.
    l.bh = 2 * l.vh - 36;
    l.teacherVideo = {0, 0, l.cw, l.vh};
    if (teacher) {
        // The student being answered takes the teacher's place.
        l.studentVideo = {0, 0, l.cw, l.vh};
        l.teacherVideoShown = !teacherAnswers;
        l.studentVideoShown = teacherAnswers;
        // A teacher has one video place instead of two, so the list also takes the second row.
        l.memberList = {0, l.vh, l.cw, l.lh + l.vh};
    } else {
        l.studentVideo = {0, l.vh, l.cw, l.vh};
        l.memberList = {0, 2 * l.vh, l.cw, l.lh};
    }
    l.board = {l.cw, 0, l.rw, l.bh};
    l.tools = {l.cw, l.bh, l.rw, kStageToolsHeight};
    l.chat = {l.cw, 2 * l.vh + 2, l.rw - l.bw, l.lh - 2};
    l.bulletin = {l.cw + l.rw - l.bw, 2 * l.vh + 2, l.bw, l.lh - 2};
    l.ad = {l.cw + 40, 30, l.rw - 80, l.bh - 60};
    return l;
}

bool StudentBoardVisible(const StageLayoutInput& in) {
    if (!in.teacher) return true;
    return in.recordedLessonPlaying || in.localFilePlaying || in.remoteControlStatus == 1 ||
           in.teacherSendMode == 2;
}

StageFullLayout ComputeStageLayout(const StageLayoutInput& in) {
    StageFullLayout l;
    // Fills only the base part; the added members keep their defaults until they are set below.
    static_cast<StageLayout&>(l) = ComputeStageLayout(in.width, in.height, in.teacher, in.teacherAnswers);
    l.studentBoardVisible = StudentBoardVisible(in);
    const StageRect chatAndBulletin{l.cw, 2 * l.vh + 2, l.rw, l.lh - 2};
    // Modes 0 and 1 give the same rectangles and leave savedMain empty. From 2 on the main panel
    // takes the right side over the full height, as 2 * vh + lh is the client height.
    if (in.displayMode >= 2) {
        l.boardsShown = false;
        l.mainPanel = {l.cw, 0, l.rw, 2 * l.vh + l.lh};
        l.savedMain = chatAndBulletin;
    } else {
        l.mainPanel = chatAndBulletin;
    }
    // Has to follow the display mode's decision, since the local video goes away together with the
    // boards.
    l.localVideoShown = l.boardsShown && in.localVideoWanted;
    return l;
}

bool StageRectEmpty(const StageRect& r) { return r.width <= 0 || r.height <= 0; }

StageRect StageUnion(const StageRect& a, const StageRect& b) {
    if (StageRectEmpty(a)) return b;
    if (StageRectEmpty(b)) return a;
    const int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
    const int right = std::max(a.x + a.width, b.x + b.width), bottom = std::max(a.y + a.height, b.y + b.height);
    return {left, top, right - left, bottom - top};
}

// A work area of 1920 x 1040 at the origin gives 1728 x 967 at 96, 36. One of 1024 x 768 is filled
// completely, as 78 percent of its width is 798.
StageRect StageFirstShowRect(const StageRect& wa) {
    const int right = wa.x + wa.width, bottom = wa.y + wa.height;
    int w = wa.width, h = wa.height;
    if (right > 1024) {
        w = w * 90 / 100;
        h = h * 93 / 100;
    }
    h = std::min(h, w * 78 / 100);
    return {(right - w) / 2, (bottom - h) / 2, w, h};
}

StageRect ZoomedChatRect(bool zoom, const StageRect& board, const StageRect& chat, const StageRect& bulletin) {
    if (zoom) return StageUnion(board, chat);
    // Unzoomed, the place is worked out from the board and the bulletin alone, so it comes out
    // right even if `chat` holds the zoomed place.
    return {board.x, bulletin.y, bulletin.x - board.x, bulletin.height};
}

void LocalVideoTopLeft(const StageRect& board, int w, int h, int* x, int* y) {
    *x = board.x + board.width - 10 - w;
    *y = board.y + board.height - 12 - h;
}

StageMinimise StageMinimiseAction(bool inClass, bool teacher, bool needsConfirm, bool confirming,
                                  int remoteControlStatus) {
    if (!inClass) return StageMinimise::Default;
    if (!teacher) return StageMinimise::Minimise;
    if (!needsConfirm) return StageMinimise::FloatToolsAndMinimise;
    // Tested before the remote control, so a second request while the question is open is
    // swallowed in either case.
    if (confirming) return StageMinimise::Swallow;
    if (remoteControlStatus == 1) return StageMinimise::RefuseRemoteControl;
    return StageMinimise::Ask;
}

// An on-demand room outranks the role, and the role outranks the lesson state; recording matters
// only in the last case.
uint32_t ToolsPageMask(bool onDemand, bool teacher, int lessonState, bool recordOption) {
    if (onDemand) return 0x303F0;
    if (!teacher) return 0x3000C;
    if (lessonState == 1 || lessonState == 2) return 0x30003;
    return recordOption ? 0xF30030 : 0x30030;
}

uint32_t ToolsDeviceBits(bool speakerMuted, bool micMuted, bool localVideoShown) {
    // Bits 11, 13 and 15 are set whatever the state. Everything off gives 0xA800, everything on
    // 0xFC00.
    uint32_t bits = (1u << 11) | (1u << 13) | (1u << 15);
    if (!speakerMuted) bits |= 1u << 10;
    if (!micMuted) bits |= 1u << 12;
    if (localVideoShown) bits |= 1u << 14;
    return bits;
}

int AskButtonState(bool teacher, int state, bool onDemand, bool canAsk) {
    if (teacher) return 0;
    // A negative state passes through as well, and AskButtonWord then returns null for it.
    if (state <= 2) return state;
    if (onDemand) return 0;
    return canAsk ? 1 : 2;
}

const char* AskButtonWord(int state) {
    switch (state) {
        case 0: return "none";
        case 1: return "normal";
        case 2: return "disable";
        default: return nullptr;
    }
}

std::string StageCaption(const std::string& product, const std::string& org, bool onDemand,
                         const std::string& course, const std::string& title, const std::string& teacher,
                         const std::string& user, const std::string& status) {
    static const std::string kSep = "\u3000";
    return product + kSep + org + kSep + (onDemand ? "视频" : "") + "《" + course + "》：" + title + kSep +
           "主讲人：" + teacher + kSep + "用户：" + user + kSep + status;
}

namespace {

std::string Lower(std::string s) {
    // The detour over unsigned char is needed because std::tolower is undefined for negative
    // values, which UTF-8 bytes above 0x7F are where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Splits "scheme://authority/..." ; false when the text has no such form.
bool SplitUrl(const std::string& url, std::string* scheme, std::string* authority) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    if (url.compare(colon + 1, 2, "//") != 0) return false;
    const size_t start = colon + 3;
    // A backslash ends the host too, because browsers read it as a slash in web addresses;
    // otherwise the host compared here could differ from the one they open.
    size_t end = url.find_first_of("/?#\\", start);
    if (end == std::string::npos) end = url.size();
    std::string auth = url.substr(start, end - start);
    // No user part: "http://image@other" names another host.
    if (auth.find('@') != std::string::npos) return false;
    for (unsigned char c : auth)
        if (c <= ' ' || c == '"' || c == '<' || c == '>' || c == '\'') return false;
    // The outputs are written only after the last test, so a failed split leaves them as they
    // were.
    if (auth.empty()) return false;
    *scheme = Lower(url.substr(0, colon));
    *authority = Lower(auth);
    return true;
}

}  // namespace

bool IsBrowserUrl(const std::string& url) {
    std::string scheme, auth;
    if (!SplitUrl(url, &scheme, &auth)) return false;
    // A list of what may pass, so "file" and any other scheme is refused.
    return scheme == "http" || scheme == "https" || scheme == "ftp";
}

std::string HttpHostOf(const std::string& url) {
    std::string scheme, auth;
    if (!SplitUrl(url, &scheme, &auth)) return {};
    if (scheme != "http" && scheme != "https") return {};
    // The port stays part of the result, so "host:80" and "host" count as different.
    return auth;
}

namespace {

// `word` must be in lower case, since only the text's characters are lowered.
bool StartsWithNoCase(const std::string& s, size_t at, const char* word) {
    for (size_t i = 0; word[i]; ++i) {
        if (at + i >= s.size()) return false;
        if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
    }
    return true;
}

// A "<br>" tag at `at` ("<br>", "<br/>", "<br />"): its length, else 0.
size_t BreakTagAt(const std::string& s, size_t at) {
    if (!StartsWithNoCase(s, at, "<br")) return 0;
    size_t i = at + 3;
    while (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size() && s[i] == '/') ++i;
    // For the form with a blank and a slash, `i` ends five characters behind `at` and the length
    // is 6. A break tag with attributes gives 0 and is treated as text.
    return i < s.size() && s[i] == '>' ? i + 1 - at : 0;
}

// An "<img ...>" tag at `at` whose only kept attribute is its source: the
// tag's length and the source, else 0.
size_t ImageTagAt(const std::string& s, size_t at, std::string* src) {
    if (!StartsWithNoCase(s, at, "<img") || at + 4 >= s.size() || s[at + 4] != ' ') return 0;
    // The tag ends at the first closing bracket. One inside the quoted source therefore cuts off
    // the closing quote, and the tag is refused below.
    const size_t end = s.find('>', at);
    if (end == std::string::npos) return 0;
    const std::string tag = s.substr(at, end - at);
    // Lowering keeps the length, so a position found here also holds in `tag`, from which the
    // source is taken in its own case.
    const std::string lower = Lower(tag);
    // The leading blank keeps an attribute such as "data-src" from matching.
    size_t p = lower.find(" src=");
    if (p == std::string::npos) return 0;
    p += 5;
    if (p >= tag.size()) return 0;
    const char quote = tag[p];
    if (quote != '"' && quote != '\'') return 0;
    const size_t q = tag.find(quote, p + 1);
    if (q == std::string::npos) return 0;
    *src = tag.substr(p + 1, q - p - 1);
    return end + 1 - at;
}

}  // namespace

// Ordinary characters collect in `plain` and are escaped when flushed. Each flush must come before
// the rebuilt tag is appended, or text and tags would change places.
std::string SanitizeChatHtml(const std::string& text, const std::string& imageHost) {
    const std::string host = Lower(imageHost);
    std::string out, plain;
    const auto flush = [&] {
        out += HtmlEscape(plain);
        plain.clear();
    };
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '<') {
            if (const size_t n = BreakTagAt(text, i)) {
                flush();
                out += "<br>";
                i += n;
                continue;
            }
            std::string src;
            if (const size_t n = ImageTagAt(text, i, &src)) {
                // With an empty host no picture passes. Without that test, a source that is no web
                // address would match it, as HttpHostOf returns an empty text for it.
                if (!host.empty() && HttpHostOf(src) == host) {
                    flush();
                    out += "<img src=\"" + HtmlEscape(src) + "\">";
                    i += n;
                    continue;
                }
            }
        }
        // A bracket that opens no accepted tag is taken as one plain character and the scan goes
        // on right behind it, so a valid tag further on is still found.
        plain += text[i++];
    }
    flush();
    return out;
}

const char* MemberStatusWord(int status) {
    static const char* const kWords[] = {"上线", "下线", "进入教室", "离开教室", "离开提问区"};
    return status >= 0 && status <= 4 ? kWords[status] : nullptr;
}

std::string Utf8Prefix(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t n = maxBytes;
    // Back over continuation bytes to the start of the cut character.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

uint32_t SettingsToolsMask(bool localFilePlaying, bool recordOption) {
    if (localFilePlaying) return recordOption ? 0xF300E0u : 0x300E0u;
    // Without a playing file these are the masks ToolsPageMask gives a teacher outside lesson
    // states 1 and 2.
    return recordOption ? 0xF30030u : 0x30030u;
}

int LessonStartTimerMs(int64_t seconds) {
    if (seconds <= 0) return 0;
    // Past 24.8 days the milliseconds overflow an int period.
    constexpr int64_t kMaxMs = 2147483647;
    // Compared in seconds, before multiplying, so a huge value cannot overflow: 2147483 seconds
    // give 2147483000 ms, and 2147484 give the maximum.
    return seconds > kMaxMs / 1000 ? static_cast<int>(kMaxMs) : static_cast<int>(seconds * 1000);
}
