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

// Everything else the layout depends on besides the client size.
struct StageLayoutInput {
    int width = 0, height = 0;
    bool teacher = false;
    bool teacherAnswers = false;  // the student being answered sits in the teacher's place
    int displayMode = 0;          // 0 board, 1 main panel over the lower right, 2 over the whole right
    // What puts the student board in place of the teaching area on the
    // teacher's stage.
    bool recordedLessonPlaying = false;
    bool localFilePlaying = false;
    int remoteControlStatus = 0;
    int teacherSendMode = 0;
    bool localVideoWanted = false;
};
// The full arrangement: the opening one plus the main panel, the board shown
// and what display mode 2 hides.
struct StageFullLayout : StageLayout {
    StageRect mainPanel;
    StageRect savedMain;  // set in display mode 2: where the main panel goes back to
    bool studentBoardVisible = false;  // else the teaching area (teacher only)
    bool boardsShown = true;           // boards, tools and the advertisement
    bool localVideoShown = false;
};
StageFullLayout ComputeStageLayout(const StageLayoutInput& in);
// Whether the teacher's stage shows the student board instead of the
// teaching area; a student always does.
bool StudentBoardVisible(const StageLayoutInput& in);

// The smallest rectangle holding both (an empty one adds nothing).
StageRect StageUnion(const StageRect& a, const StageRect& b);
bool StageRectEmpty(const StageRect& r);

// The stage's first place on a work area (x, y, width, height): all of it up
// to a right edge of 1024, else 90 % by 93 %, the height at most 78 % of the
// width, centred. The x is where it ends once shown (not the off-screen one).
StageRect StageFirstShowRect(const StageRect& workArea);

// The docked chat window over the board when zoomed, else between the
// board's left edge and the bulletin.
StageRect ZoomedChatRect(bool zoom, const StageRect& board, const StageRect& chat, const StageRect& bulletin);

// The top-left of the local video window (outer size w x h): its right edge
// 10 and its bottom edge 12 pixels inside the board's.
void LocalVideoTopLeft(const StageRect& board, int w, int h, int* x, int* y);

// What a minimise request does.
enum class StageMinimise { Default, Minimise, Swallow, RefuseRemoteControl, Ask, FloatToolsAndMinimise };
StageMinimise StageMinimiseAction(bool inClass, bool teacher, bool needsConfirm, bool confirming,
                                  int remoteControlStatus);

// The tools strip's button mask for the role and the lesson.
uint32_t ToolsPageMask(bool onDemand, bool teacher, int lessonState, bool recordOption);
// The device buttons' bits: speaker and microphone on, own picture shown.
uint32_t ToolsDeviceBits(bool speakerMuted, bool micMuted, bool localVideoShown);
// The ask button's state: the teacher never has one; a student's 0 (none),
// 1 (may ask) and 2 (may not) stand, anything larger is worked out.
int AskButtonState(bool teacher, int state, bool onDemand, bool canAsk);
// "none", "normal" or "disable"; null for anything else.
const char* AskButtonWord(int state);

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

// The first bytes of a UTF-8 text, at most `maxBytes`, never ending inside
// a character.
std::string Utf8Prefix(const std::string& text, size_t maxBytes);

// The tools strip's mask after the settings dialog on a teacher's stage
// outside class: by whether a local lesson file plays and whether
// recording is offered.
uint32_t SettingsToolsMask(bool localFilePlaying, bool recordOption);

// The period of the lesson-start timer for a start `seconds` ahead: 0 for
// none, else the milliseconds, at most the timer's longest period; a start
// further ahead is reached by arming again at the tick.
int LessonStartTimerMs(int64_t seconds);
