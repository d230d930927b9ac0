#pragma once
// The process-wide window handles and the functions through which every part
// of the program reaches the main window (the lesson stage) with messages.
// All of them may be called from any thread.

#include <QPointer>
#include <QWidget>
#include <atomic>

#include "KRWindow.h"
#include "KRWndMessages.h"

// The main window's handle: 0 before the stage window sets it. A stale
// handle finds nothing (handles are never reused), so a message for a stage
// that has gone is dropped and its payload stays with the caller.
extern std::atomic<HWND> g_hMainWnd;
// The window that gets the notices posted with PostMsgWndMessage.
extern std::atomic<HWND> g_hMsgWnd;
// The window on top (owner of message boxes); GUI thread only. Becomes null
// when that window is destroyed.
extern QPointer<QWidget> g_pTopWnd;

// Posts to g_hMainWnd: 1 when queued. 0 without a main window: nothing is
// posted and a heap lParam stays the caller's. Once posted, the lParam is
// the window's; `freeLParam` says how it is freed if the window goes first.
int PostMainWndMessage(UINT message, WPARAM wParam, LPARAM lParam, krgui::LParamFree freeLParam = nullptr);
// Sends to g_hMainWnd and returns its answer; 0 without a main window.
LRESULT SendMainWndMessage(UINT message, WPARAM wParam, LPARAM lParam);
// The same for g_hMsgWnd.
int PostMsgWndMessage(UINT message, WPARAM wParam, LPARAM lParam, krgui::LParamFree freeLParam = nullptr);
LRESULT SendMsgWndMessage(UINT message, WPARAM wParam, LPARAM lParam);

// Posts WM_SYS_TEXT_MSG with the heap text (krgui::NewHeapText) as lParam;
// the stage shows it as a system line of the chat and frees it. 0 without a
// main window: the text stays the caller's to free.
int PostSystemTextToMainWnd(char* text);

// A debug trace (cut to 511 bytes) sent as one datagram, with its final zero,
// to the socket "TraceInfo.sock" in the user's runtime folder. 1 when sent;
// 0 when nobody listens there (the next call tries again).
int TraceInfoPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
