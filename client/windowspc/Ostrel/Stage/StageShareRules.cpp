/*
 * Answers the stage's desktop-sharing and toolbar questions from plain values, keeping no state
 * between calls. A refusal comes back as ready text for the user.
 */
#include "StageShareRules.h"

ShareGate DesktopShareGate(const DesktopShareAsk& a, std::string* text) {
    // The first condition that holds picks the text, so the order is a ranking: with
    // remoteControlStatus 1 and roomStatus 0 the user reads about the running show, not about the
    // class.
    const char* refusal = nullptr;
    if (a.remoteControlStatus == 1)
        refusal = "正在展示学员的桌面，不能进行桌面共享操作。";
    else if (a.remoteControlStatus == 2)
        refusal = "等待学员应答“桌面展示”，不能行桌面共享，\n请在学员应答操作结束后再试。";
    else if (a.teacherSendMode == 2)
        refusal = "现在是视频教学模式，无法进行桌面共享操作。";
    else if (a.roomMediaPlays)
        refusal = "现在正在播放VCR，无法进行桌面共享操作。";
    else if (a.roomStatus < 2 || a.roomStatus > 6)
        refusal = "您还没开始课堂，不能使用屏幕共享功能。";
    else if (a.roomStatus == 5 || a.roomStatus == 6)
        refusal = "课堂已经结束，不能使用屏幕共享功能。";
    else if (a.minimiseConfirming)
        refusal = "您要取消最小化确认窗口才能使用屏幕共享功能。";
    if (refusal) {
        if (text) *text = refusal;
        return ShareGate::Refuse;
    }
    // Tested after the refusals, so a busy stage still gets a refusal's text.
    if (a.displayMode != 0 || a.busy) return ShareGate::Ignore;
    return ShareGate::Go;
}

std::string FloatUnreadCaption(int count) {
    if (count <= 0) return std::string();
    if (count >= 1000) return "99+";
    return std::to_string(count);
}

bool ShareRegionLargeEnough(int width, int height) { return width >= 150 && height >= 150; }

std::string RemoteControlRoomRefusal(int roomStatus) {
    if (roomStatus < 2 || roomStatus > 6) return "您还没开始课堂，不能进行学员桌面展示。";
    if (roomStatus == 5 || roomStatus == 6) return "课堂已经结束，不能进行学员桌面展示。";
    return std::string();
}
