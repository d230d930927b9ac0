/*
 * Provides helpers for processes, browser URLs, file paths, text conversion and error messages,
 * largely as thin layers over krplat and POSIX calls. The path functions build on one another:
 * GetProgramPathWithExt picks a location by extension, and MakeUniqueFilePath names a file inside
 * the folder that GetProgramSubDir makes. CopyStringEllipsis, AnsiToUtf8 and AnsiToWide cut at
 * character boundaries when the caller's buffer is too small, so no UTF-8 sequence or surrogate
 * pair is split. Failures are reported through return values such as 0, false or an empty string.
 * The random generator is the one piece of state kept between calls, and each thread has its own.
 */
#include "WinUtility.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>

#include "AppConfig.h"
#include "KRCommon.h"
#include "KRIniFile.h"
#include "KRLog.h"
#include "KRMD5.h"
#include "KROpenUrl.h"
#include "KRPlatform.h"

namespace fs = std::filesystem;

#ifndef KR_VERSION_MAJOR
#error "the build names the version (KR_VERSION_MAJOR ...)"
#endif

// Processes -----------------------------------------------------------------

int FindProcessId(const char* exeName, bool spareSelf) {
    // The second argument is the process id to pass over; 0 stands for none, as no ordinary
    // process has that id.
    return FindProcessByName(exeName, spareSelf ? static_cast<int>(getpid()) : 0, true);
}

int KillProcess(const char* exeName, bool spareSelf) {
    const int pid = FindProcessId(exeName, spareSelf);
    // Zero or a negative id must not go further: to kill() such values mean process groups, not
    // one process.
    if (pid <= 0) return 0;
    // Checked again on the pinned process: the id may have been reused since.
    if (!krplat::EndUserProcess(pid, exeName, 2000)) {
        KRLOG("CWinUtility", 6, "KillProcess %s (%d) failed\n", exeName, pid);
        return 0;
    }
    return 1;
}

// Shared body of both public forms; `module` serves only as the tag of the log line.
static int OpenUrlLogged(const char* url, const char* module) {
    if (!url || !*url) {
        KRLOG(module, 6, "strUrl's len == 0\n");
        return 0;
    }
    return krplat::OpenUrl(url) ? 1 : 0;
}

int OpenUrlWithShell(const char* url) {
    return OpenUrlLogged(url, "CWinUtility");
}

int OpenUrlWithShellIE(const char* url) {
    return OpenUrlLogged(url, "OpenUrlWithShellIE");
}

// Files and folders -----------------------------------------------------------

std::string UserStoreFilePath() {
    const std::string dir = krplat::ConfigHome() + "/Pellmark";
    krplat::MakeDirs(dir);
    const std::string path = dir + "/" + GetFileNamePart(GetModulePathWithExt("").c_str()) + ".krdb";
    // Made private before anything is written; writes keep the mode.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The mode given to open() counts only for a file it creates. An existing store with, say,
        // 0644 is brought to 0600 here, through the descriptor so that it is the same file that
        // was opened.
        struct stat st;
        if (fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) fchmod(fd, 0600);
        close(fd);
    }
    // The path is returned even if the open failed; the caller finds out when it uses the file.
    return path;
}

std::string GetProgramPathWithExt(const char* ext) {
    // The extension is compared without regard to case, so ".INI" works too. A null `ext` skips
    // every special case and goes straight to GetModulePathWithExt.
    if (ext && strcasecmp(ext, ".ini") == 0) return GetProgramIniPath();
    if (ext && strcasecmp(ext, ".krdb") == 0) return UserStoreFilePath();
    const std::string beside = GetModulePathWithExt(ext);
    if (ext && strcasecmp(ext, ".log") == 0)
        return krplat::DataRoot() + "/" + GetFileNamePart(beside.c_str());
    return beside;
}

char* GetProgramPathWithExt(char* buf, const char* ext) {
    if (!buf) return buf;
    // The 260 is the buffer size the caller must provide; a longer path is cut to 259 bytes and a
    // terminator.
    snprintf(buf, 260, "%s", GetProgramPathWithExt(ext).c_str());
    return buf;
}

bool SetProgramDirAsCurrent() {
    // The current directory belongs to the whole process, so this changes how relative paths
    // resolve in every thread.
    return chdir(krplat::ProgramFolder().c_str()) == 0;
}

std::string GetProgramSubDir(const char* sub) {
    std::string dir = krplat::DataRoot();
    // A null or empty `sub` selects the data root itself.
    if (sub && *sub) dir += "/" + std::string(sub);
    if (!krplat::MakeDirs(dir)) {
        KRLOG("CWinUtility", 6, "GetProgramSubDir cannot make %s\n", dir.c_str());
        return std::string();
    }
    return dir;
}

namespace {

// The program's own generator; the C library's global one stays untouched.
std::mt19937& LocalRandom() {
    // One generator per thread, seeded at its first use there, so callers need no lock.
    thread_local std::mt19937 gen{std::random_device{}()};
    return gen;
}

}  // namespace

// Only builds the path: the folder is made, but the file is neither created nor checked for
// existence.
std::string MakeUniqueFilePath(const char* sub, const char* ext, int kind) {
    const std::string dir = GetProgramSubDir(sub);
    if (dir.empty()) return dir;
    const char* e = ext ? ext : "";
    char name[128];
    if (kind == 1 || kind == 2) {
        const time_t now = time(nullptr);
        tm t{};
        // localtime_r fills the local `t`, where localtime would use a buffer shared between
        // threads.
        localtime_r(&now, &t);
        char stamp[32];
        // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 are written as 2024 and 03.
        snprintf(stamp, sizeof(stamp), "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec);
        if (kind == 1) {
            snprintf(name, sizeof(name), "%s.%s", stamp, e);
        } else {
            // The stamp resolves to one second; these 16 random bits tell apart names made within
            // the same second.
            const unsigned r = std::uniform_int_distribution<unsigned>(0, 0xFFFF)(LocalRandom());
            snprintf(name, sizeof(name), "%s%04X.%s", stamp, r, e);
        }
    } else if (kind == 3) {
        unsigned char g[16];
        // A failed or short read refills all 16 bytes from the thread's generator, so a GUID is
        // produced either way.
        if (getrandom(g, sizeof(g), 0) != static_cast<ssize_t>(sizeof(g)))
            for (auto& b : g) b = static_cast<unsigned char>(LocalRandom()());
        // Keeps the low four bits and sets the high ones: 0xAB becomes 0x4B, so the third group
        // starts with 4.
        g[6] = static_cast<unsigned char>((g[6] & 0x0F) | 0x40);  // version 4
        // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF, so the
        // fourth group starts with 8, 9, A or B.
        g[8] = static_cast<unsigned char>((g[8] & 0x3F) | 0x80);  // variant
        snprintf(name, sizeof(name),
                 "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}.%s", g[0], g[1],
                 g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15], e);
    } else {
        return dir;
    }
    return dir + "/" + name;
}

bool DeleteDirectoryTree(const char* folder) {
    if (!folder || !*folder) return false;
    std::error_code ec;
    fs::remove_all(folder, ec);
    // The result comes from looking again, not from remove_all, so a folder that was missing from
    // the start counts as deleted. symlink_status looks at a link itself, not at its target.
    return !fs::exists(fs::symlink_status(folder, ec));
}

char* GetFileVersionString(char* buf, size_t size) {
    if (!buf || size == 0) return buf;
    // snprintf cuts the text to `size` and still terminates it.
    snprintf(buf, size, "V%d.%d.%d.%d", KR_VERSION_MAJOR, KR_VERSION_MINOR, KR_VERSION_PATCH,
             KR_VERSION_TWEAK);
    return buf;
}

std::string GetFileWriteTimeText(const char* file) {
    struct stat st;
    if (!file || stat(file, &st) != 0) return std::string();
    tm t{};
    localtime_r(&st.st_mtime, &t);
    char text[32];
    strftime(text, sizeof(text), "%Y.%m.%d %H:%M:%S", &t);
    return text;
}

// Texts ---------------------------------------------------------------------------

namespace {

// Serves both char and char16_t. Going byte by byte is correct for UTF-8, because the bytes of
// multi-byte characters are all 0x80 or above and never match these ASCII cases. Path separators
// are replaced too, so pass a file name, not a path: "a/b:c" becomes "a_b_c".
template <typename Char>
void ReplaceInvalid(Char* text) {
    if (!text) return;
    for (; *text; ++text) {
        switch (*text) {
            case '\\':
            case '/':
            case ':':
            case '*':
            case '?':
            case '<':
            case '>':
            case '|':
            case '"':
                *text = '_';
                break;
            default:
                break;
        }
    }
}

bool IsUtf8Continuation(char c) {
    // Bytes after the first in a UTF-8 character have the form 10xxxxxx.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Decodes one character at `s` (at most `n` bytes); sets `used`. Invalid
// input gives U+FFFD for one byte.
char32_t DecodeUtf8(const unsigned char* s, size_t n, size_t* used) {
    *used = 1;
    const unsigned char c = s[0];
    if (c < 0x80) return c;
    size_t len = 0;
    char32_t cp = 0;
    // Smallest code point that needs this length; a lower result is an overlong form. C0 80, for
    // example, decodes to 0 and is refused because 0 is below 0x80.
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0xFFFD;
    }
    // A sequence cut off by the end of the input is invalid; checked before the loop so that it
    // reads no byte past `n`.
    if (len > n) return 0xFFFD;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0xFFFD;
        // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Surrogate values are not characters in UTF-8 and are refused like overlong and too large
    // ones. `used` is still 1 here, so decoding resumes at the next byte.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    *used = len;
    return cp;
}

}  // namespace

void ReplaceInvalidFileNameChars(char* text) {
    ReplaceInvalid(text);
}

void ReplaceInvalidFileNameCharsW(char16_t* text) {
    ReplaceInvalid(text);
}

bool CopyStringEllipsis(char* dest, const char* src, size_t size) {
    if (!dest || !src) {
        KRLOG("CWinUtility", 6, "Point is NULL, strDest:%d, strSrc:%d\n", dest ? 1 : 0, src ? 1 : 0);
        return false;
    }
    // strnlen looks at no more than `size` bytes; a result equal to `size` means the text and its
    // terminator do not fit.
    const size_t len = strnlen(src, size);
    if (len < size) {
        memcpy(dest, src, len + 1);
        return true;
    }
    if (size == 0) return false;
    if (size <= 4) {
        memset(dest, '.', size - 1);
        dest[size - 1] = 0;
        return false;
    }
    // Leaves room for three dots and the terminator. With size 10 and a 12-letter ASCII text, six
    // letters are kept and the dots fill bytes 6 to 8.
    size_t cut = size - 4;
    while (cut > 0 && IsUtf8Continuation(src[cut])) --cut;
    memcpy(dest, src, cut);
    // Four bytes: the literal's terminator is copied along with the dots.
    memcpy(dest + cut, "...", 4);
    return false;
}

std::string HtmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Reads the source and writes to a separate string, so the ampersand of an inserted reference
    // is not escaped again.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string UrlEncode(const char* text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    if (!text) return out;
    // Works on unsigned bytes, so values from 0x80 index kHex correctly; the two bytes C3 A9 give
    // "%c3%a9".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        const unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            strchr("!'()*-./_~", c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::u16string AnsiToWide(const std::string& text) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        size_t used;
        const char32_t cp = DecodeUtf8(s + i, text.size() - i, &used);
        i += used;
        // Code points above the 16-bit range take two units. U+1F600 leaves 0xF600 after the
        // subtraction, whose upper bits give D83D and lower ten bits DE00.
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

char16_t* AnsiToWide(const char* text, char16_t* buf, size_t bufLen) {
    if (!text) return nullptr;
    const std::u16string w = AnsiToWide(std::string(text));
    if (!buf) {
        auto* out = new char16_t[w.size() + 1];
        std::copy(w.begin(), w.end(), out);
        out[w.size()] = 0;
        return out;
    }
    if (bufLen == 0) return buf;
    // One unit is kept for the terminator.
    size_t n = std::min(w.size(), bufLen - 1);
    // A high surrogate without its low half would be half a character.
    if (n > 0 && n < w.size() && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
    std::copy(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n), buf);
    buf[n] = 0;
    return buf;
}

size_t AnsiToUtf8(const char* text, char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    if (!text) {
        buf[0] = 0;
        return 0;
    }
    size_t n = strnlen(text, size);
    if (n >= size) {
        // Moves back while the first byte left out is a continuation byte. A two-byte character
        // with size 2 starts at n = 1, steps to 0 and yields an empty text.
        n = size - 1;
        while (n > 0 && IsUtf8Continuation(text[n])) --n;
    }
    memcpy(buf, text, n);
    buf[n] = 0;
    return n;
}

int GetMd5String(const char* text, char* out) {
    if (!text || !out) return 0;
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(text), static_cast<unsigned>(strlen(text)));
    unsigned char d[16];
    MD5Final(d, &ctx);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // High half first, so the byte 0x0F gives "0f".
        out[2 * i] = kHex[d[i] >> 4];
        out[2 * i + 1] = kHex[d[i] & 15];
    }
    out[32] = 0;
    return 32;
}

// Errors ---------------------------------------------------------------------------

std::string GetErrorMessageText(int code) {
    char buf[256];
    // GNU strerror_r: returns the text, which may or may not be in `buf`.
    const char* text = strerror_r(code, buf, sizeof(buf));
    // glibc answers "Unknown error" and the number for codes it has no message for; those get the
    // fixed text instead.
    if (!text || !*text || strncmp(text, "Unknown error", 13) == 0) return "FormatMessage Netive Error";
    return text;
}

int GetLastErrorText(std::string* text) {
    // Read before anything else, since later library calls may change errno. With code 0 `text` is
    // left as it was.
    const int code = errno;
    if (code != 0 && text) *text = GetErrorMessageText(code);
    return code;
}
