#pragma once
// Private window message numbers of the client, one name each.

// Downloader reports to its owner (wParam and lParam: see HttpFileDownloader.h).
#define WM_HTTPDL_FINISHED 0x8051
#define WM_HTTPDL_SOURCE_TEXT 0x8052
#define WM_HTTPDL_PROGRESS 0x8053
#define WM_HTTPDL_STATUS_TEXT 0x8054
#define WM_HTTPDL_VALUE 0x8055
#define WM_HTTPDL_SPEED_TEXT 0x8056
