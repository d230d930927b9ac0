// Console command list, dispatcher and token parsers.
// Used on one thread (the one that starts and stops the logger).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KRHelpers.h"
#include "KRLog.h"

namespace {

// Built on first use, so a command can register while static objects are still being constructed.
// The list holds plain pointers: a command must unregister before it is destroyed.
std::vector<CKRConsleIFace*>& Commands() {
    static std::vector<CKRConsleIFace*> list;
    return list;
}

bool IsAlnumText(const char* s) {
    for (; *s; ++s)
        if (!isalnum(static_cast<unsigned char>(*s))) return false;
    return true;
}

void Say(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

}  // namespace

bool IsValidIpText(const char* text) {
    if (!text) return false;
    int p[4];
    if (sscanf(text, "%d.%d.%d.%d", &p[0], &p[1], &p[2], &p[3]) != 4) return false;
    for (int v : p)
        if (v < 0 || v > 255) return false;
    char again[20];
    snprintf(again, sizeof(again), "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    return strcmp(again, text) == 0;
}

void RegisterConsoleCommand(CKRConsleIFace* cmd) {
    if (!cmd) return;
    auto& l = Commands();
    for (CKRConsleIFace* c : l)
        if (c == cmd) return;
    l.push_back(cmd);
}

void UnregisterConsoleCommand(CKRConsleIFace* cmd) {
    auto& l = Commands();
    for (auto it = l.begin(); it != l.end(); ++it) {
        if (*it == cmd) {
            l.erase(it);
            return;
        }
    }
}

// Returns 1 for an empty line or printed help, 0 for an unknown command or bad help argument, and
// otherwise the command's own result.
int ExecuteConsoleLine(const char* line) {
    if (!line || !*line) return 1;
    size_t n = 0;
    while (line[n] && line[n] != ' ') ++n;
    if (n == 0 || n >= 64) {
        Say("Does not exist command!!!\n");
        return 0;
    }
    char word[64];
    memcpy(word, line, n);
    word[n] = 0;
    // The rest still starts with its blanks, so each command has to skip them itself.
    const char* rest = line + n;
    if (strcmp(word, "help") != 0 && strcmp(word, "?") != 0) {
        for (CKRConsleIFace* c : Commands())
            if (strcmp(c->CommandName(), word) == 0) return c->ExecCommand(rest);
        Say("Does not exist command!!!\n");
        return 0;
    }
    while (*rest == ' ') ++rest;
    if (!*rest) {
        printf("Syn version number is %d\nCommand list:\n", static_cast<int>(GetSynVersionNumber()));
        for (CKRConsleIFace* c : Commands()) printf("%s\n", c->CommandName());
        fflush(stdout);
        return 1;
    }
    if (!IsAlnumText(rest)) {
        Say("Syntax error in parameters!!!\n");
        return 0;
    }
    for (CKRConsleIFace* c : Commands()) {
        if (strcmp(c->CommandName(), rest) == 0) {
            c->PrintHelp();
            return 1;
        }
    }
    Say("Does not exist command!!!\n");
    return 0;
}

// Returns the offset just behind the number, or -1. For "  42 x" the result is 4, with value 42
// and 2 digits.
int ParseNumberToken(const char* text, int* value, int* digits) {
    if (digits) *digits = 0;
    if (!text) return -1;
    const char* p = text;
    while (*p == ' ') ++p;
    char buf[64];
    int n = 0;
    // Stops at 63 digits to leave room for the zero; a 64th digit then fails the end check below,
    // so a long number is refused and not cut.
    while (n < 63 && p[n] >= '0' && p[n] <= '9') {
        buf[n] = p[n];
        ++n;
    }
    buf[n] = 0;
    const char end = p[n];
    if (n == 0 || !(end == 0 || end == ' ' || end == '\r' || end == '\n')) return -1;
    if (value) *value = atoi(buf);
    if (digits) *digits = n;
    return static_cast<int>(p + n - text);
}

// Like ParseNumberToken, returns the offset behind the token, with leading blanks counted in it
// but not in count.
int ParseIpToken(const char* text, uint32_t* ip, int* count) {
    if (count) *count = 0;
    if (!text) return -1;
    const char* p = text;
    while (*p == ' ') ++p;
    if (!*p) return -1;
    char buf[20];
    int n = 0;
    while (n < 18 && p[n] && p[n] != ' ') {
        buf[n] = p[n];
        ++n;
    }
    buf[n] = 0;
    // A valid address has at most 15 characters, so a token that reaches the limit of 18 is
    // refused outright.
    if (n >= 18 || !IsValidIpText(buf)) return -1;
    if (ip) IPStrToNum(buf, ip);
    if (count) *count = n;
    return static_cast<int>(p + n - text);
}

// Unlike the other two parsers, this returns the word's length and not an offset. A word longer
// than size - 1 is cut, and a missing word gives 0 and an empty buffer.
int ParseWordToken(const char* text, char* buf, int size, int* count) {
    int n = 0;
    if (text && buf && size > 0) {
        const char* p = text;
        while (*p == ' ') ++p;
        while (n < size - 1 && p[n] && p[n] != ' ' && p[n] != '\r' && p[n] != '\n') {
            buf[n] = p[n];
            ++n;
        }
        buf[n] = 0;
    }
    if (count) *count = n;
    return n;
}
