/*
 * Splits a text at a separator into separately allocated pieces, counts a character, and frees the
 * pieces again.
 */
#include <cstring>

#include "KRLog.h"
#include "WinUtility.h"

char** StringDivision(const char* text, char separator, int* count) {
    if (count) *count = 0;
    if (!text || !*text) {
        KRLOG("CWinUtility", 6, "strSource = %d\n", text ? 1 : 0);
        return nullptr;
    }
    // "a,,b" holds two commas and gives three pieces, the middle one empty.
    const int n = GetCharOccurrence(text, separator) + 1;
    char** pieces = new char*[static_cast<size_t>(n)];
    const char* start = text;
    for (int i = 0; i < n; ++i) {
        const char* end = strchr(start, separator);
        const size_t len = end ? static_cast<size_t>(end - start) : strlen(start);
        pieces[i] = new char[len + 1];
        memcpy(pieces[i], start, len);
        pieces[i][len] = 0;
        // The last piece has no separator after it, so `start` then stops at the terminator.
        start = end ? end + 1 : start + len;
    }
    if (count) *count = n;
    return pieces;
}

// `count` must be the number StringDivision reported, as the array carries no end mark.
void FreeStringDivision(char** pieces, int count) {
    if (!pieces) return;
    for (int i = 0; i < count; ++i) delete[] pieces[i];
    delete[] pieces;
}

int GetCharOccurrence(const char* text, char ch) {
    if (!text) {
        KRLOG("CWinUtility", 6, "strSource == NULL\n");
        return 0;
    }
    int n = 0;
    for (; *text; ++text)
        if (*text == ch) ++n;
    return n;
}
