#pragma once
// Free functions the whole client calls for processes, paths, texts, error
// texts and capture-device names. Texts are UTF-8 inside the program.

#include <cstddef>
#include <string>
#include <vector>

class QPoint;
class QRect;
class QRegion;
class QWidget;

// Processes ---------------------------------------------------------------

// Id of the first process of this user whose executable's file name equals
// `exeName` without regard to case; the calling process is passed over when
// `spareSelf` is set. 0 when none.
int FindProcessId(const char* exeName, bool spareSelf);
// Ends the process FindProcessId finds (SIGTERM, then SIGKILL after a grace
// period). 1 when one was ended, 0 when none was found or it could not be.
int KillProcess(const char* exeName, bool spareSelf);

// Opens an http, https, ftp or mailto URL in the user's browser (or mail
// program). 1 when it was opened; 0 for an empty URL (logged), another
// scheme or a failed start. The second form stands for the named browser
// of other systems; there is only the user's default here.
int OpenUrlWithShell(const char* url);
int OpenUrlWithShellIE(const char* url);

// Files and folders ---------------------------------------------------------

// The program's path with the extension of its file name replaced by `ext`,
// placed where such a file belongs: ".ini" is the program's INI file, ".log"
// lies in the data root, ".krdb" is the account store; any other extension
// stays beside the program. `buf` holds at least 260 bytes.
char* GetProgramPathWithExt(char* buf, const char* ext);
std::string GetProgramPathWithExt(const char* ext);
// Path of the account store, made (0600, folder 0700) when missing.
std::string UserStoreFilePath();
// Makes the program's folder the current directory. False when it cannot.
bool SetProgramDirAsCurrent();
// "<data root>/<sub>", made when missing; empty when it cannot be made.
std::string GetProgramSubDir(const char* sub);
// A file path below GetProgramSubDir(sub): kind 1 "<folder>/<yyyymmddhhmmss>.<ext>",
// kind 2 the same with four random hex digits before the '.', kind 3
// "<folder>/{GUID}.<ext>"; other kinds give the folder alone. Empty when
// the folder cannot be made.
std::string MakeUniqueFilePath(const char* sub, const char* ext, int kind);
// Deletes the folder and all it holds; a symbolic link inside is removed,
// never followed. True when the folder is gone.
bool DeleteDirectoryTree(const char* folder);
// "V<major>.<minor>.<patch>.<tweak>" of the version this build compiles in.
char* GetFileVersionString(char* buf, size_t size);
// The file's last write time as local "%Y.%m.%d %H:%M:%S"; empty when missing.
std::string GetFileWriteTimeText(const char* file);

// Texts --------------------------------------------------------------------

// Each of \ / : * ? < > | " becomes '_', in place.
void ReplaceInvalidFileNameChars(char* text);
void ReplaceInvalidFileNameCharsW(char16_t* text);
// Copies `src` into `dest` of `size` bytes. A source shorter than `size`
// is copied whole (true). Otherwise it is cut at size - 4 bytes, stepped
// back to the start of a UTF-8 character, and "..." is appended (false);
// sizes of 4 or less get at most size - 1 dots and the terminator, size 0
// nothing. Null pointers give false.
bool CopyStringEllipsis(char* dest, const char* src, size_t size);
// & < > " ' as HTML character references: text from outside made safe to
// join the markup of an HTML box.
std::string HtmlEscape(const std::string& text);
// Percent-encoding with a lower-case hex pair per byte; letters, digits and
// ! ' ( ) * - . / _ ~ stay, a blank becomes '+'.
std::string UrlEncode(const char* text);
// UTF-8 to UTF-16 (invalid bytes become U+FFFD), terminator included. Into
// `buf` of `bufLen` units (cut at a whole character) or, when `buf` is
// null, into a new[] array the caller deletes. Null for a null text.
char16_t* AnsiToWide(const char* text, char16_t* buf = nullptr, size_t bufLen = 0);
std::u16string AnsiToWide(const std::string& text);
// Copies the text (already UTF-8) into `buf` of `size` bytes, cut at a whole
// character; returns the bytes copied, terminator not counted.
size_t AnsiToUtf8(const char* text, char* buf, size_t size);
// MD5 of the text's bytes as 32 lower-case hex digits and a terminator in
// `out` (33 bytes); returns 32, or 0 for a null text.
int GetMd5String(const char* text, char* out);

// The pieces of `text` between the separators (separators + 1 of them, empty
// ones included), each a new zero-terminated text, in a new array; `count`
// gets their number. Null (count 0, logged) for a null or empty text.
char** StringDivision(const char* text, char separator, int* count);
void FreeStringDivision(char** pieces, int count);
// How often `ch` stands in `text`; 0 (logged) for a null text.
int GetCharOccurrence(const char* text, char ch);

// Windows --------------------------------------------------------------------

// Width and height of the frame around the window's client area.
void GetWindowFrameExtent(QWidget* wnd, int* dx, int* dy);
// A corner of the window's rectangle on the screen (right and bottom lie
// just outside it): 1 right-top, 2 left-bottom, 3 right-bottom, any other
// left-top.
bool GetWindowCornerPoint(QPoint* pt, QWidget* wnd, int corner);
// The rectangle from (x - dx, y - dy) to (x + dx, y + dy) around that corner.
bool MakeRectAroundCorner(QRect* rc, QWidget* wnd, int corner, int dx, int dy);
// The client rectangle of `width` x `height` with its corners rounded: on
// the first and the last four rows 4, 2, 1 and 1 pixels are left out at
// each end.
QRegion RoundedWindowRegion(int width, int height);
// Masks the window with RoundedWindowRegion of its size.
void SetRoundedWindowRegion(QWidget* wnd);
// True when a visible window above `wnd` overlaps it: for a child widget
// its visible later siblings, then the same for its parent, up to the
// top-level window; there, under X11, the windows above it in the root
// window's stacking order, skipping dock windows (the taskbar) when
// `skipTaskbar` is set and ending the walk at `stopAt`'s window. Other
// display systems do not show other programs' windows: false there.
bool IsWindowCovered(QWidget* wnd, bool skipTaskbar, QWidget* stopAt);

// Errors ---------------------------------------------------------------------

// The calling thread's errno; for a non-zero code `text` (when given) gets
// its message.
int GetLastErrorText(std::string* text);
// The system's message for an errno value, "FormatMessage Netive Error" for
// a code without one.
std::string GetErrorMessageText(int code);

