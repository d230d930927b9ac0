#pragma once
// Texts for network error codes: the short message of each code the libcurl
// mapping produces, the server's last reply (code 12003), and the text the
// FTP threads and the web check show.

#include <cstdint>
#include <string>

// The message of an internet error code (12001 and up); empty for a code
// without one.
const char* KRNetErrorMessage(uint32_t code);

// The calling thread's last reply of a server (FTP), kept for code 12003.
std::string KRNetGetLastResponse();
void KRNetSetLastResponse(const std::string& text);

// The error text for `code`: below 12001 a system error (strerror), 12003
// the last reply of the server on this thread, else KRNetErrorMessage.
// With an action: "%s时网络错误.\n错误代码: %d\n错误信息: %s"; without:
// "错误代码: %d\n错误信息: %s".
std::string FormatNetError(uint32_t code, const char* action);
