#pragma once
// The stage's page commands, chat sending and file transfers, as far as
// they need no window: parameters of a page call, the chat record on the
// wire, chat pictures, FTP remote paths and the progress arithmetic.
#include <cstdint>
#include <string>
#include <vector>

#include "StageRules.h"

// Parameter `i` of a page call as text ("" when missing), and as a number
// read from its leading digits (an optional sign first); missing or not
// numeric: 0.
const std::string& JsParam(const std::vector<std::string>& params, size_t i);
long JsNumber(const std::vector<std::string>& params, size_t i);
bool JsNameIs(const std::string& name, const char* expected);

// The longest head of GBK bytes `gbk` within `max` bytes that ends on a
// whole character.
std::string CutGbkWhole(const std::string& gbk, size_t max);

constexpr size_t kChatNickMax = 64;
constexpr size_t kChatTextWhole = 81880;  // longer texts are cut ...
constexpr size_t kChatTextCut = 81879;    // ... to at most this
// The chat record of request 17 from UTF-8 texts: [n][GBK nickname, n bytes]
// [GBK text][0], both cut at whole characters.
std::string ChatWireRecord(const std::string& nickUtf8, const std::string& textUtf8);

// Pasted chat pictures: the "<img src=\"../../temp/" prefix, the names
// after it (up to the next double quote) in their order, and whether a name
// is a plain file name of "temp" (no '/', '\' or "..").
extern const char kChatPicturePrefix[];
std::vector<std::string> ChatPictureNames(const std::string& text);
bool IsPlainPictureName(const std::string& name);
// Every "../../temp" of `text` replaced by `folder`.
std::string ReplaceChatPictureFolder(const std::string& text, const std::string& folder);
// The picture folder's address: the image server's HTTP prefix with the
// item's remote path below the server's root folder, up to its last '/'.
std::string ChatPictureFolderUrl(const std::string& httpPrefix, const std::string& root,
                                 const std::string& remotePath);
// "/YYYYMMDD/<uid>/" for the local date of `t`.
std::string ChatPictureRemoteFolder(long t, uint32_t uid);

// Flag bit of an FTP item whose remote path was given absolute.
constexpr uint8_t kFtpFlagAbsolutePath = 0x08;
// The remote path of an item on a server with root folder `root`; false
// (nothing set) for a path with a ".." segment. `*absolute` tells whether
// the item gets flag bit 3.
bool FtpRemotePath(const std::string& root, const std::string& path, bool givenAbsolute, std::string* out,
                   bool* absolute);

// One progress step: percent of `total` (0 for a total of 0) and bytes per
// second since the previous step (at least 1 ms elapsed).
struct FtpRate {
    int percent = 0;
    int64_t speed = 0;
};
FtpRate FtpProgressRate(int64_t done, int64_t previousDone, int64_t total, int64_t elapsedMs);

// The media kind of a courseware file by its extension (any case), 0 for
// one that is not courseware; video for kinds above 4.
uint8_t CoursewareMediaKind(const std::string& path);

// The "cancel" key of the bulletin: "u12" upload 12, "12" download 12.
void ParseTransferKey(const std::string& text, int32_t* key, uint8_t* kind);

// The question state of "tc" "getPara": 0 nobody answered, 4 the question
// no longer active, else the remote-control status.
int QuestionState(uint32_t askingUid, bool askActive, int remoteStatus);

// Where a floating chat window goes: `r` when usable, else the work area's
// lower right corner at 480 x 280.
StageRect FloatingChatRect(const StageRect& r, const StageRect& work, bool* usable);
