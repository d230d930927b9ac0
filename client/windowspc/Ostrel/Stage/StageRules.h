#pragma once
// The lesson stage's decisions that need no window: where each panel goes
// for a client size, the caption, which links leave for the browser, and
// how a chat text is made safe for the chat page. Free of Qt.

#include <cstdint>
#include <string>

// The stage window's timer ids.
enum StageTimerId : unsigned {
    ID_TIMER_CAMERA_BUTTON = 3,
    ID_TIMER_FLUSH_CHAT = 5,
    ID_TIMER_PAGES_LATE = 6,
    ID_TIMER_CHECK_REMAIN_TIME = 8,
    ID_TIMER_LESSON_BANNER = 10,
    ID_TIMER_CLOSE_MAIN_WIN = 13,
    ID_TIMER_CLOSE_AD = 16,
    ID_TIMER_REFRESH_TRAY = 18,
    ID_TIMER_LOCAL_FILE_PLAY = 19,
    ID_TIMER_QUIZ_FINISH = 20,
    ID_TIMER_RECONNECT_SERVER_MANUAL = 21,
    ID_TIMER_NOTIFY_SWITCH_OK = 24,
    ID_TIMER_NO_FLASH_PLAYER = 25,
    ID_TIMER_CLOSE30 = 28,
    ID_TIMER_HIDE_WINDOW = 29,
    ID_TIMER_SIGNAL_STRENGTH = 30,
    ID_TIMER_UPLOAD_SHARE = 31,
    ID_TIMER_EDIT_BULLETIN = 32,
    ID_TIMER_MEMBER_LIST = 33,
    ID_TIMER_SEND_WINDOW_VIDEO = 37,
    ID_TIMER_ROOM_INFO_STEP = 38,
    ID_TIMER_RESTART_CAMERA = 39,
    ID_TIMER_REMOTE_CONTROL_TIMEOUT = 40,
    ID_TIMER_AV_LINK_TIMEOUT = 41,
    ID_TIMER_CAMERA_OPEN_FAILED = 42,
    ID_TIMER_LESSON_START = 43,
    ID_TIMER_TIME_REMINDER = 44,
    ID_TIMER_ADD_LESSON = 45,
    ID_TIMER_SWITCH_SERVER = 99,
    ID_TIMER_LOAD_HTML = 100,
    ID_TIMER_MODI_STATUS = 101,
    ID_TIMER_SCREEN_CUT = 102,
    ID_TIMER_STUDENT_DESKTOP_SHOW = 110,
};
// Whether a timer ends with its first tick.
bool IsOneShotStageTimer(unsigned id);

// A panel's place in client coordinates.
struct StageRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const StageRect& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

// The arrangement a lesson opens in (the teaching area shown, no student
// being answered unless `teacherAnswers`).
struct StageLayout {
    int clientWidth = 0;  // the width the layout needs (at least 600)
    int vh = 0, lh = 0, cw = 0, rw = 0, bh = 0, bw = 0;
    StageRect teacherVideo, studentVideo, memberList, board, tools, chat, bulletin, ad;
    bool teacherVideoShown = true;
    bool studentVideoShown = true;
};
constexpr int kStageMinClientWidth = 600;
constexpr int kStageMinTrackWidth = 1000;
constexpr int kStageMinTrackHeight = 600;
constexpr int kStageToolsHeight = 38;
StageLayout ComputeStageLayout(int width, int height, bool teacher, bool teacherAnswers);

// The window caption: product, organisation ("视频" after it in an
// on-demand room), course, lesson title, teacher, user and lesson status,
// separated by U+3000.
std::string StageCaption(const std::string& product, const std::string& org, bool onDemand,
                         const std::string& course, const std::string& title, const std::string& teacher,
                         const std::string& user, const std::string& status);

// Whether a link may be handed to the system browser: an http, https or
// ftp URL (scheme in any case) with a host.
bool IsBrowserUrl(const std::string& url);

// "host[:port]" of an http or https address; empty for anything else.
std::string HttpHostOf(const std::string& url);

// A member's chat text for the page: everything escaped, except line
// breaks and pictures whose http(s) address is on `imageHost` ("host" or
// "host:port"), which are rebuilt as "<br>" and <img src="..."> alone.
std::string SanitizeChatHtml(const std::string& text, const std::string& imageHost);

// The status word of a member status line (0 to 4), or null.
const char* MemberStatusWord(int status);
