#pragma once
// The program's command line: the arguments it was started with, the
// "rename" request of the updater and the parameters a web page hands over
// through the "QuorvelTavren:" URL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a web launch named; zeroed until a launch string with a user name
// is decoded.
struct WebLaunchParam {
    int32_t bValid = 0;   // 1: a user name was given
    int32_t bDirect = 0;  // 1: no lesson id (or 0)
    uint32_t uCoursesId = 0;
    uint32_t uLessonId = 0;
    char szUserName[256] = {};
    char szNickName[256] = {};
    char szExtraCode[32] = {};
};

// The scheme prefix of a web launch, compared without regard to case.
extern const char* const kWebLaunchPrefix;

// Keeps the arguments after the program's name as the command line (main
// calls it first). Until then the process's own arguments are read.
void SetCommandLineArgs(int argc, const char* const* argv);
void SetCommandLineArgs(const std::vector<std::string>& args);
// The command line's tokens (argv[1] on; a URL with blanks stays one
// token); returns their number.
int SplitCommandLine(std::vector<std::string>& tokens);

// Decodes "user=...;name=...;coursesid=...;lessonid=...;ec=..." (fields in
// any order and case, the last of a repeated one counts, others ignored).
// Each value has its percent escapes decoded once after the split; texts
// are cut at a whole UTF-8 character to fit their buffers, numbers take
// their leading digits and saturate. Returns 1 when the lesson id is 0;
// 0 and nothing decoded when an argument is missing or a size is 0.
int DecodeWebLaunchParams(const char* text, char* user, size_t userSize, char* nick, size_t nickSize,
                          uint32_t* coursesId, uint32_t* lessonId, char* extraCode, size_t extraCodeSize);

// Handles the tokens: "rename" as the first token of a command line without
// a launch string finishes the updater's self-update (fewer than two names
// follow) or renames the two program files; a launch string fills `param`
// when it names a user, keeping the extra code only when asked.
void ParseCommandLine(const std::vector<std::string>& tokens, bool keepExtraCode, WebLaunchParam* param);

// The text with every launch code ("ec=" value) replaced by "***", for logs.
std::string MaskLaunchCode(const std::string& text);
