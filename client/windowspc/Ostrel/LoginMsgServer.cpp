/*
 * Logs a user on to the message server's room through the global terminal object and turns a
 * refusal into a text for the user. The terminal's result code drives everything: 0 means success,
 * and any other value is looked up in a fixed table.
 */
#include "LoginMsgServer.h"

#include "KRLog.h"
#include "KRTermCommand.h"
#include "RoomMember.h"

std::string LoginMsgServerErrorText(int code) {
    static const struct {
        int code;
        const char* text;
    } kTexts[] = {
        {-140, "客户端版本过低!"},
        {-120, "命令包的格式不对!"},
        {-96, "演播室房间已锁定!"},
        {-95, "演播室房间类型错误!"},
        {-94, "创建演播室房间失败!"},
        {-93, "用户已经进入房间!"},
        {-92, "演播室房间不存在!"},
        {-91, "演播室房间已经满了!"},
        {-81, "账号已在别处登录，您是否要强制登录？"},
        {-63, "用户类型参数错误或无效!"},
        {-62, "用户ID参数错误或无效!"},
        {-55, "客户端版本与服务器不兼容，更新客户端或者重新下载安装!"},
        {-54, "从域服务器取得消息服务器IP地址时错误!"},
        {-53, "网络发送错误!"},
        {-52, "登录服务器时网络等待超时!"},
        {-51, "登录媒体服务器失败!"},
    };
    for (const auto& t : kTexts)
        if (t.code == code) return t.text;
    // Codes without an entry still give a visible text, for example "错误码: -7." for -7.
    return "错误码: " + std::to_string(code) + ".";
}

bool LoginMsgServer(uint32_t roomId, MemberRecord* record, std::string* text, uint8_t value, int* code,
                    uint8_t force, int domainId) {
    // Cleared before any check, so an empty text together with false tells the caller that the
    // log-on was never tried.
    if (text) text->clear();
    CKRTermCommand* term = g_TermManger;
    if (roomId == 0 || !term || !record) {
        KRLOG("LoginMsgServer", 6, "unRoomId=%d, g_TermManger=%d, pLoginInfo=%d\n", static_cast<int>(roomId),
              term ? 1 : 0, record ? 1 : 0);
        return false;
    }
    // The code is written only from here on; after the early return above it still holds the
    // caller's value.
    if (code) *code = 0;
    const int result =
        term->IFace_OnlineUser(&record->sceneGuest.unUid, roomId, value, record->sceneGuest.byType,
                               record->sceneGuest.bySeatGuestPosi, record->sceneGuest.byPosiType, force, domainId);
    if (code) *code = result;
    if (result == 0) {
        // The default name is set only after a successful log-on, and a registered user's name is
        // left alone.
        if (!record->sceneGuest.bLogined) record->SetDefaultNickName();
        return true;
    }
    if (text) *text = LoginMsgServerErrorText(result);
    return false;
}
