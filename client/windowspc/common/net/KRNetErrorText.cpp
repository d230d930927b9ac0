/*
 * Builds the Chinese error text shown for a network code. FormatNetError picks the source of the
 * explanation by code: the system's errno text, the server's last reply stored for this thread, or
 * the fixed message table. Printf then fills the layout with or without an action.
 */
#include "KRNetErrorText.h"

#include <cstdio>
#include <cstring>

#include "KRNetCommon.h"

namespace {
thread_local std::string t_lastResponse;

// The format must match `action`: "%s", "%d", "%s" when it is given, "%d", "%s" when it is null.
// Results beyond 2047 bytes are cut off.
std::string Printf(const char* format, const char* action, uint32_t code, const std::string& text) {
    char buf[2048];
    if (action)
        std::snprintf(buf, sizeof(buf), format, action, static_cast<int>(code), text.c_str());
    else
        std::snprintf(buf, sizeof(buf), format, static_cast<int>(code), text.c_str());
    return buf;
}
}  // namespace

const char* KRNetErrorMessage(uint32_t code) {
    switch (code) {
        case KRNET_ERR_OUT_OF_HANDLES:
            return "没有可用的网络句柄";
        case KRNET_ERR_TIMEOUT:
            return "操作超时";
        case KRNET_ERR_EXTENDED:
            return "服务器返回了错误";
        case KRNET_ERR_INTERNAL:
            return "内部错误";
        case KRNET_ERR_INVALID_URL:
            return "网址无效";
        case KRNET_ERR_UNRECOGNIZED_SCHEME:
            return "无法识别网址的协议";
        case KRNET_ERR_NAME_NOT_RESOLVED:
            return "无法解析服务器名称或地址";
        case KRNET_ERR_LOGIN_FAILURE:
            return "登录服务器失败";
        case KRNET_ERR_OPERATION_CANCELLED:
            return "操作已取消";
        case KRNET_ERR_CANNOT_CONNECT:
            return "无法连接到服务器";
        case KRNET_ERR_CONNECTION_ABORTED:
            return "与服务器的连接异常终止";
        case KRNET_ERR_CONNECTION_RESET:
            return "与服务器的连接已重置";
        case KRNET_ERR_CERT_ERRORS:
            return "服务器证书有错误";
        case KRNET_ERR_INVALID_SERVER_RESPONSE:
            return "服务器的响应无效";
        case KRNET_ERR_REDIRECT_FAILED:
            return "重定向失败";
        case KRNET_ERR_SECURITY_CHANNEL:
            return "安全通道出错";
        default:
            // Empty rather than null, because FormatNetError turns the result into a std::string.
            return "";
    }
}

std::string KRNetGetLastResponse() {
    return t_lastResponse;
}

void KRNetSetLastResponse(const std::string& text) {
    t_lastResponse = text;
}

std::string FormatNetError(uint32_t code, const char* action) {
    static const char kWith[] = "%s时网络错误.\n错误代码: %d\n错误信息: %s";
    static const char kWithout[] = "错误代码: %d\n错误信息: %s";
    // Codes below 12001 are taken as errno values, 0 included.
    if (code < KRNET_ERR_OUT_OF_HANDLES) {
        const std::string text = std::strerror(static_cast<int>(code));
        return Printf(action ? kWith : kWithout, action, code, text);
    }
    if (code == KRNET_ERR_EXTENDED) {
        // Reads the calling thread's reply, so this must run on the thread that stored it.
        const std::string& reply = t_lastResponse;
        if (action)
            return Printf("%s时网络错误.\n错误代码: %d\n错误信息: 可能要下载的文件不存在.\n%s", action, code,
                          reply);
        return Printf(kWithout, nullptr, code, reply);
    }
    // Code 12002 without an action gives "错误代码: 12002", then "错误信息: 操作超时" on the next line.
    return Printf(action ? kWith : kWithout, action, code, KRNetErrorMessage(code));
}
