#pragma once
// Small helpers that the logger and the base library share, kept below both:
// the local clock, IPv4 texts, the program's own paths and the build's
// version. KRCommon.h brings them to the base library's users.

#include <cstdint>
#include <ctime>
#include <string>

void GetLocalTimeSecMs(time_t* sec, int* ms);

uint32_t GetSynVersionNumber();
const char* GetVersionText();

// Dotted IPv4 text -> host-order number (first part in the highest byte).
void IPStrToNum(const char* text, uint32_t* ip);

// The running executable's path with its extension replaced by `ext`
// (appended when the file name has none). `buf` holds at least 260 bytes.
char* GetModulePathWithExt(char* buf, const char* ext);
// `path` with the extension of its last component replaced by `ext`.
std::string ReplacePathExt(const std::string& path, const char* ext);
std::string GetModulePathWithExt(const char* ext);
// The part of a path after its last '/' or '\'.
std::string GetFileNamePart(const char* path);
