/*
 * Holds the window messages as one X macro list, which is expanded here into enum constants and in
 * the source file into the lookup from number to name, so a new entry reaches both. Numbers are
 * written in three ways (decimal, hexadecimal and WM_USER plus an offset), so bring them to one
 * base before looking for a clash or a place: WM_USER + 1013 is 2037 and therefore stands between
 * 2036 and 2038. The list is one continued macro line, so each entry needs its closing backslash,
 * and remarks inside it must be block comments, as a // would swallow the entries after it.
 */
#pragma once
// The program's private window messages: each number with its one name.
// Numbers 0x0C01 to 0x0C63 (and 0x0833, 0x0860, 0x0862, 0x0863, 0x0870) mean
// something only for their receiving window class, so the same number may
// stand here under the names of several classes.
//
// To add a message, add one X(name, number) line to the list, in number
// order within its group.

// Free of Qt, so that headless workers can name their messages too (the
// same alias as the window layer's).
using UINT = unsigned int;

// Base of the entries written with an offset: 0x0400 is 1024, so WM_USER + 55 is 1079 and WM_USER
// + 1005 is 2029. The list is plain text until it is expanded, so this constant has to be declared
// before the enum below, and it has to be a compile-time constant to serve in enumerator values.
constexpr UINT WM_USER = 0x0400;

// clang-format off
#define KR_WND_MESSAGES(X)                                   \
    /* terminal notices */                                   \
    X(IOM_ROOM_STATUS,               WM_USER + 55)           \
    X(IOM_ROOM_LOCK,                 WM_USER + 56)           \
    X(IOM_MEMBER_ONLINE,             WM_USER + 57)           \
    X(IOM_MEMBER_OFFLINE,            WM_USER + 58)           \
    X(IOM_ACTIVE_MEMBERS,            WM_USER + 59)           \
    X(IOM_SYSTEM_EXIT,               WM_USER + 64)           \
    X(IOM_TEXT_MESSAGE,              WM_USER + 69)           \
    X(IOM_ROOM_NOTICE,               WM_USER + 70)           \
    X(IOM_MEMBER_CANVAS,             WM_USER + 71)           \
    X(IOM_GUEST_SPEAK_STATUS,        WM_USER + 72)           \
    X(IOM_MEMBER_VALUE,              WM_USER + 73)           \
    X(IOM_CONTROL_AV,                WM_USER + 76)           \
    X(IOM_CUSTOM_MESSAGE,            WM_USER + 78)           \
    X(IOM_SWITCH_MEMBER_POSI,        WM_USER + 79)           \
    X(IOM_MEMBER_REPLACE,            WM_USER + 80)           \
    X(IOM_ROOM_NOTIFY_25,            WM_USER + 81)           \
    X(IOM_ROOM_NOTIFY_24,            WM_USER + 82)           \
    X(IOM_ROOM_ROLE_SET,             WM_USER + 83)           \
    X(IOM_MEMBER_STATUS,             WM_USER + 84)           \
    X(IOM_SEAT_CHANGE,               WM_USER + 85)           \
    X(IOM_STUDENT_CHANGE,            WM_USER + 86)           \
    X(IOM_GUEST_STATUS,              WM_USER + 87)           \
    X(IOM_USER_TYPE_CHANGE,          WM_USER + 88)           \
    X(IOM_ENTER_TEST_AREA,           WM_USER + 89)           \
    X(IOM_LEAVE_TEST_AREA,           WM_USER + 90)           \
    X(IOM_ASSISTANT_SET,             WM_USER + 91)           \
    X(IOM_ASSISTANT_CANCEL,          WM_USER + 92)           \
    X(IOM_MEDIA_CONTROL,             WM_USER + 93)           \
    X(IOM_ROOM_MEDIA_STATE,          WM_USER + 94)           \
    X(IOM_MEMBER_STATUS_APPEND,      WM_USER + 95)           \
    X(IOM_ALL_SEAT_STATUS,           WM_USER + 96)           \
    X(IOM_FORCE_OFFLINE,             WM_USER + 99)           \
    X(IOM_PLAY_RECORD_FILE,          WM_USER + 100)          \
    X(WM_MEDIA_PLAY_STATE,           WM_USER + 1005)         \
    X(WM_VOD_PLAY_RESULT,            WM_USER + 1067)         \
    /* controls' notices to the stage */                     \
    X(WM_SLIDER_RECORD_FILE,         WM_USER + 1076)         \
    /* lesson-information object's notices to the stage */  \
    X(WM_LOG_TEXT,                   1924)                   \
    X(WM_FTP_PROGRESS,               1926)                   \
    X(WM_SHOW_LOCAL_VIDEO,           1927)                   \
    X(WM_TRANSCODE_STATUS,           1928)                   \
    X(WM_FLOAT_WINDOWS,              1929)                   \
    X(WM_TOGGLE_SCREEN_DRAW,         1931)                   \
    X(WM_TOGGLE_DESKTOP_SHARE,       1932)                   \
    X(WM_FLOAT_TOOLS_NOTE,           1933)                   \
    X(WM_START_LESSON,               2024)                   \
    X(WM_END_LESSON,                 2025)                   \
    X(WM_ROOM_SOUND_EFFECT,          2028)                   \
    X(WM_PRIVATE_CHAT_NOTE,          2032)                   \
    X(WM_MEMBER_CHANGED,             2034)                   \
    X(WM_VIDEO_STATIC_NAME_CLICK,    2035)                   \
    X(WM_VIDEO_STATIC_DBCLICK,       2036)                   \
    X(WM_SYS_TEXT_MSG,               WM_USER + 1013)         \
    X(WM_PLAY_SOUND_EFFECT,          2038)                   \
    X(WM_SOUND_EFFECT_NOTE,          2039)                   \
    X(WM_MEDIA_FILE_NOTE,            2040)                   \
    X(WM_ROOM_STATUS_CHANGED,        2041)                   \
    X(WM_VIDEO_STATIC_CLICK,         2046)                   \
    X(WM_MEMBERS_MARKED,             2049)                   \
    X(WM_SWITCH_SERVER,              2050)                   \
    X(WM_LESSON_INFO_CHANGED,        2052)                   \
    X(WM_SET_MEDIA_VOLUME,           2053)                   \
    X(WM_HTML_MSG,                   2056)                   \
    X(WM_MEDIA_FILE_DOWNLOADED,      2058)                   \
    X(WM_SHOW_POPUP,                 2059)                   \
    X(WM_POPUP_NOTE,                 2060)                   \
    X(WM_PLAY_VCR_CANCELED,          2063)                   \
    X(WM_SEND_MIC_GAIN,              2064)                   \
    X(WM_VIDEO_STATIC_ACTIVATE,      2065)                   \
    X(WM_OPEN_URL,                   2070)                   \
    X(WM_WEB_ACCESS_RESULT,          2071)                   \
    X(WM_VIDEO_STATIC_PICTURE_CLICK, 2073)                   \
    X(WM_ACTIVATE_STAGE,             2080)                   \
    X(WM_FIRST_KEY_FRAME,            2082)                   \
    X(WM_TRAY_NOTIFY,                2083)                   \
    X(WM_TRANSCODE_RESULT,           2087)                   \
    X(WM_SETTINGS_CHANGED,           2092)                   \
    X(WM_UPDATE_MEDIA_RECORD,        2095)                   \
    X(WM_REMOTE_CONTROL_VIEW,        2096)                   \
    X(WM_TRAY_BALLOON,               2097)                   \
    X(WM_LESSONFILE_EDIT_REPLY,      2101)                   \
    X(WM_LESSONFILE_PLAY_REPLY,      2102)                   \
    X(WM_LESSONFILE_STATUS_REPLY,    2103)                   \
    X(WM_UPLOAD_REFUSED,             2104)                   \
    /* the video tape's and the share toolbar's notice */    \
    /* web dialogs */                                        \
    X(WM_WEB_DLG_CLOSED,             1930)                   \
    X(WM_CALL_JS_FUNC,               2090)                   \
    /* media player's completion notice to its owner */       \
    X(MM_MCINOTIFY,                  0x03B9)                 \
    /* downloader reports to its owner */                    \
    X(WM_HTTPDL_FINISHED,            0x8051)                 \
    X(WM_HTTPDL_SOURCE_TEXT,         0x8052)                 \
    X(WM_HTTPDL_PROGRESS,            0x8053)                 \
    X(WM_HTTPDL_STATUS_TEXT,         0x8054)                 \
    X(WM_HTTPDL_VALUE,               0x8055)                 \
    X(WM_HTTPDL_SPEED_TEXT,          0x8056)                 \
    /* standard window messages passed between our windows */ \
    X(WM_DESTROY,                    0x0002)                 \
    X(WM_SIZE,                       0x0005)                 \
    X(WM_CLOSE,                      0x0010)                 \
    X(WM_COMMAND,                    0x0111)                 \
    X(WM_SYSCOMMAND,                 0x0112)                 \
    X(WM_MOUSEMOVE,                  0x0200)                 \
    X(WM_LBUTTONDOWN,                0x0201)                 \
    X(WM_LBUTTONUP,                  0x0202)                 \
    X(WM_DEVICECHANGE,               0x0219)                 \
    X(WM_MOUSELEAVE,                 0x02A3)                 \
    X(WM_HOTKEY,                     0x0312)                 \
    /* numbers private to their window class */             \
    X(WM_WEB_ESC_KEY,                0x0833)                 \
    X(WM_NOTE_DRAW_PANEL,            0x0860)                 \
    X(WM_NOTE_TEACHER_CLEAR,         0x0862)                 \
    X(WM_NOTE_HISTORY_PAGE,          0x0863)                 \
    X(WM_NOTE_TEXT_PANEL_CLOSED,     0x0870)                 \
    X(WM_NOTE_REDRAW,                0x0C01)                 \
    X(WM_TOGGLE_TEACH_AREA_FULL,     0x0C03)                 \
    X(WM_NOTE_TOGGLE_CLICK,          0x0C05)                 \
    X(WM_TOGGLE_BOARD_FULL,          0x0C06)                 \
    X(WM_NOTE_BUTTON_HOVER,          0x0C07)                 \
    X(WM_NOTE_TOGGLE_MOVED,          0x0C08)                 \
    X(WM_NOTE_GET_TAPE_IMAGE,        0x0C09)                 \
    X(WM_NOTE_GET_CHANGED,           0x0C11)                 \
    X(WM_NOTE_TABLET_RESET,          0x0C12)                 \
    X(WM_NOTE_TRACKER_CHANGED,       0x0C13)                 \
    X(WM_NOTE_SHOT_DONE,             0x0C14)                 \
    X(WM_NOTE_PICTURE_ACTIVATE,      0x0C15)                 \
    X(WM_NOTE_GET_PAGE_AREA,         0x0C16)                 \
    X(WM_NOTE_COMMIT_TEXT,           0x0C17)                 \
    X(WM_NOTE_OFFICE_VIEW_INIT,      0x0C19)                 \
    X(WM_NOTE_CONVERT_PROGRESS,      0x0C20)                 \
    X(WM_NOTE_SELECT_ITEM,           0x0C21)                 \
    X(WM_NOTE_GET_THUMBNAIL,         0x0C22)                 \
    X(WM_NOTE_SHOW_PAGE_LIST,        0x0C23)                 \
    X(WM_NOTE_CURRENT_DOCUMENT,      0x0C24)                 \
    X(WM_NOTE_SHOW_LISTS,            0x0C25)                 \
    X(WM_NOTE_OFFICE_CLOSE,          0x0C26)                 \
    X(WM_NOTE_PAGE_THUMBNAIL,        0x0C27)                 \
    X(WM_NOTE_GESTURE,               0x0C28)                 \
    X(WM_VIDEO_STATIC_MOUSEMOVE,     0x0C3E)                 \
    X(WM_VIDEO_STATIC_MOUSELEAVE,    0x0C3F)                 \
    X(WM_VIDEO_STATIC_BUTTON_TIP,    0x0C40)                 \
    X(WM_NOTE_CHANGE_LAYOUT,         0x0C40)                 \
    X(WM_VIDEO_STATIC_FRAME,         0x0C41)                 \
    X(WM_NOTE_INSERT_FILE,           0x0C41)                 \
    X(WM_VIDEO_STATIC_DETAILS,       0x0C42)                 \
    X(WM_NOTE_INSERT_BITMAP,         0x0C42)                 \
    X(WM_VIDEO_STATIC_PICTURE,       0x0C43)                 \
    X(WM_NOTE_OFFICE_START,          0x0C43)                 \
    X(WM_VIDEO_STATIC_LOADING,       0x0C44)                 \
    X(WM_NOTE_OFFICE_TOOLS,          0x0C44)                 \
    X(WM_NOTE_OFFICE_DRAW,           0x0C45)                 \
    X(WM_NOTE_OFFICE_CHANGE,         0x0C46)                 \
    X(WM_NOTE_OFFICE_EVENT,          0x0C47)                 \
    X(WM_NOTE_OFFICE_ANSWER,         0x0C48)                 \
    X(WM_NOTE_OFFICE_DELETE,         0x0C49)                 \
    X(WM_NOTE_SLIDE_RECTS,           0x0C50)                 \
    X(WM_NOTE_PEN_POINTS,            0x0C50)                 \
    X(WM_NOTE_SELECT_TOOL,           0x0C51)                 \
    X(WM_NOTE_PEN_COLOR,             0x0C53)                 \
    X(WM_NOTE_GRAPH_TYPE,            0x0C54)                 \
    X(WM_NOTE_DISPLAY_SWITCH,        0x0C55)                 \
    X(WM_NOTE_PAGE_OUT,              0x0C56)                 \
    X(WM_NOTE_PAGE_IN,               0x0C57)                 \
    X(WM_NOTE_DOCUMENT_DOWNLOADED,   0x0C58)                 \
    X(WM_NOTE_TAPE_START,            0x0C59)                 \
    X(WM_MCI_VIDEO_FRAME,            0x0C60)                 \
    X(WM_NOTE_OFFICE_SYNC,           0x0C60)                 \
    X(WM_NOTE_OFFICE_UPLOADED,       0x0C61)                 \
    X(WM_NOTE_GET_GSID,              0x0C62)                 \
    X(WM_NOTE_GET_DIRTY_RECT,        0x0C63)                 \
    /* end of the list */
// clang-format on

#define KR_WND_MESSAGE_ENUM(name, number) name = (number),
// Each entry becomes one enumerator. A name used twice does not compile, but a number used twice
// passes without notice, which is what lets WM_NOTE_SLIDE_RECTS and WM_NOTE_PEN_POINTS both be
// 0x0C50. Two such names cannot be case labels of the same switch, and a handler can tell them
// apart only by the window class it belongs to. The enum is unscoped and based on UINT, so its
// values go wherever a UINT message number is expected without a cast.
enum KRWndMessage : UINT { KR_WND_MESSAGES(KR_WND_MESSAGE_ENUM) };
#undef KR_WND_MESSAGE_ENUM

// The name of a message number for log lines (the first name of a number
// that several window classes share); nullptr for a number not in the list.
const char* KRWndMessageName(UINT message);
