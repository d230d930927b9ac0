#pragma once
// Helpers of the board, document and stage windows: images from icons, the
// program folder, image encoders, file tests, process lookup, the check for
// download and streaming programs that slow a lesson down, and a board text
// placed in the coordinates of a reference size.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class QWidget;

// The icon as a 32-bit ARGB image (its mask already turned into alpha).
QImage IconToArgbBitmap(const QImage& icon);
// The program's folder, without the trailing '/'. Copied into `buf` only
// when its length + 1 is less than `size`; returns the length either way.
int GetProgramDirA(char* buf, size_t size);
int GetProgramDirW(char16_t* buf, size_t size);
// The executable's path up to and including its last '/'; empty without one.
int GetProgramDirSlashW(char16_t* buf, size_t size);
// "<data root>/DCIM/BDIMG_<index>.jpg", copied only when it fits.
int GetBoardImagePath(int index, char16_t* buf, size_t size);
// The image format that writes `mimeType` (any letter case), e.g. "jpeg"
// for "image/jpeg". False when no writer takes it.
bool FindImageEncoder(const char* mimeType, std::string* format);
// True for ".gif", ".ico", ".icon", ".cur", ".jpg", ".jpeg", ".jpe",
// ".png" and ".bmp" in any letter case.
bool IsImageFileName(const char* path);
// Creates the folder and every missing parent. False when it existed
// already or cannot be made.
bool CreateDirectoryPath(const char* path);
// "<program folder>/<name>" opens for reading.
bool ProgramFileExists(const char* name);
// The image of a file; a null image when it does not load.
QImage LoadBitmapFileA(const char* path);
// False only when the file does not exist.
bool FileExistsA(const char* path);
// Moves the cursor to a point of the window's client area; false for null.
bool SetCursorClientPos(QWidget* wnd, const QPoint* pt);

// Id of the first process of this user whose executable's file name, or
// the last part of its argv[0] after '/' or '\', equals `exeName` in any
// letter case (a Windows program run under a compatibility layer shows
// "C:\...\X.exe" there). 0 when none.
int FindProcessIdByName(const char* exeName);
// Ends a process of this user (never pid 1 or this process): SIGTERM, then
// SIGKILL after a short grace. False when it is not ours or is gone.
bool TerminateProcessById(int pid);

// One row of the interfering-program table.
struct InterferingProgram {
    const char* displayName;
    const char* exeName;
};
const std::vector<InterferingProgram>& InterferingProgramTable();

// Asks the user (text, caption, box type) and answers the pressed button
// (6 yes, 7 no). The lesson object's HTML message box provides it.
using KRAskFn = std::function<int(const std::string& text, const std::string& caption, unsigned type)>;
constexpr unsigned kAskYesNoTopmost = 0x40004;
// The question's HTML text for the display names found.
std::string BuildInterferingProgramsText(const std::vector<std::string>& names);
// Looks for every program of the table; when some run, asks through `ask`
// whether to close them, and on yes ends every one found. Each process is
// pinned when it is found, so one that ended while the question was open
// is not mistaken for a newcomer with its id. Returns 1.
int CheckInterferingPrograms(const KRAskFn& ask);

// A text on the board in the coordinates of a reference rectangle.
class CNoteTextItem {
public:
    CNoteTextItem() = default;
    CNoteTextItem(const CNoteTextItem&) = delete;
    CNoteTextItem& operator=(const CNoteTextItem&) = delete;

    // False for a null text. Stores both rectangles and the text when it is
    // not empty.
    bool Init(const char16_t* text, int l, int t, int r, int b, int rl, int rt, int rr, int rb);
    bool Init(const char16_t* text, const QPoint* pt);
    void SetRects(const QRect& rect, const QRect& rectRef);
    // Copies the rectangle (in reference coordinates) and returns the text;
    // null for a null argument.
    const char16_t* GetRect(QRect* out) const;
    const char16_t* GetPoint(QPoint* out) const;
    void SetText(const char16_t* text);
    void SetColor(uint32_t argb) { m_argbColor = argb; }
    void GetColor(uint32_t* out) const {
        if (out) *out = m_argbColor;
    }
    void SetTextAVisable(bool v) { m_bVisible = v; }
    bool GetTextAVisable() const { return m_bVisible; }
    // Maps the item's rectangle from the reference size to the size of
    // `rect` and writes it there; nothing with an empty reference.
    void ScaleRect(QRect* rect) const;

    // Left, top, right, bottom as the item keeps them.
    struct Box {
        int left = 0, top = 0, right = 0, bottom = 0;
    };
    void SetBoxes(const Box& rect, const Box& rectRef) {
        m_rect = rect;
        m_rectRef = rectRef;
    }
    // `inout` is a left-top-right-bottom box; see ScaleRect.
    void ScaleBox(Box* inout) const;

private:
    uint32_t m_argbColor = 0xFF000000;
    Box m_rect;
    Box m_rectRef;
    QPoint m_point{0, 0};
    bool m_bHasText = false;
    std::u16string m_text;
    bool m_bVisible = true;
};
