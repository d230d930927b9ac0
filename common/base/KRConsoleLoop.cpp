#include "KRConsoleLoop.h"

#include <cctype>
#include <cstring>

#include "KRCommon.h"
#include "KRLog.h"

int RunConsoleLoop(const char* name, FILE* in) {
    if (!in) in = stdin;
    char prompt[32];
    int k = 0;
    for (const char* p = name ? name : ""; *p && k < 30 && isalnum(static_cast<unsigned char>(*p)); ++p)
        prompt[k++] = *p;
    prompt[k] = 0;
    for (;;) {
        printf("%s/", prompt);
        fflush(stdout);
        char line[128];
        int n = 0;
        int c;
        while (
            (c = fgetc(in)) != EOF && n < 127 &&
            (isalnum(c) || c == ' ' || c == '-' || c == ':' || c == '/' || c == '\\' || c == '.' || c == '?'))
            line[n++] = static_cast<char>(c);
        line[n] = 0;
        // The rest of the typed line is dropped, so a stray character does
        // not make the loop spin on it.
        while (c != EOF && c != '\n') c = fgetc(in);
        if (strcmp(line, "exit") == 0) break;
        ExecuteConsoleLine(line);
        if (c == EOF) break;
    }
    SetSysExit();
    return 1;
}
