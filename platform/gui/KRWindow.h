#pragma once
// The window layer: what stands in for window handles, posted and sent
// window messages and window timers, over Qt.
//
// A window of the system combines its Qt class with KRWndBase (directly, or
// through KRWnd<QtClass>). From construction to destruction the window owns a
// handle: a number never reused, registered in one process-wide table. A
// handle whose window is gone finds nothing, so a message for it is dropped.
//
// Every window lives on the GUI thread and its handler runs there. Posting
// works from any thread; sending from another thread waits for the handler,
// so a worker that the GUI thread may wait for must post, never send.

#include <QObject>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
// A window handle; 0 is no window.
using HWND = std::uint64_t;

// A rectangle by its edges (right and bottom exclusive) and a point, as window
// messages carry them.
struct RECT {
    std::int32_t left, top, right, bottom;
};
struct POINT {
    std::int32_t x, y;
};

namespace krgui {

// How a posted lParam is freed when its window is gone before handling it.
// Once a post succeeds the lParam belongs to the receiver: its handler frees
// it, or, when the window goes first, the queued message frees it by this
// rule (exactly once). nullptr: the lParam owns nothing.
using LParamFree = void (*)(LPARAM);

// Heap texts passed in lParam: made by NewHeapText, freed by FreeHeapText.
char* NewHeapText(const char* text);
void FreeHeapText(LPARAM text);
// lParam rule for a record made with `new T`.
template <class T>
void FreeDelete(LPARAM p) {
    delete reinterpret_cast<T*>(p);
}

class KRWndBase;

// Queues (message, wParam, lParam) for the window `hwnd`; any thread. 1 when
// queued. 0 when no window has the handle: nothing is queued and the lParam
// stays the caller's.
int PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LParamFree freeLParam = nullptr);
// Runs the window's handler with the message and returns its answer; 0 when
// no window has the handle or the window goes before it handled the message.
// On the GUI thread the handler is called directly; from another thread the
// call waits until the GUI thread has run it. The lParam stays the caller's.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// True while a window has the handle.
bool IsWindow(HWND hwnd);
// The window of a handle, or nullptr; GUI thread only (the window may go
// as soon as the GUI thread runs on).
KRWndBase* FromHandle(HWND hwnd);

// The number of a message registered by name: one number per name for the
// process, from 0xC000 up (above every fixed number). 0 for a null or empty
// name. Any thread.
UINT RegisterWindowMessage(const char* name);

// Called on the posting thread after each message was queued (a post, or a
// send from another thread); for traces and tests. nullptr: none.
using PostHook = void (*)(HWND hwnd, UINT message);
void SetPostHook(PostHook hook);

// The layer part of a window. Construct and destroy it on the GUI thread.
class KRWndBase {
public:
    KRWndBase(const KRWndBase&) = delete;
    KRWndBase& operator=(const KRWndBase&) = delete;

    HWND GetSafeHwnd() const { return m_hwnd; }

    // Starts timer `id` with period `ms`; a running timer of the same id is
    // restarted. Timers run on the GUI thread and die with the window.
    bool SetTimer(unsigned id, int ms);
    // Stops timer `id`; false when it does not run.
    bool KillTimer(unsigned id);
    // The period of timer `id` in ms; 0 when it does not run. Tests read
    // the period a window chose and fire its ticks through OnTimer.
    int TimerPeriod(unsigned id) const;

    // The window's message handler (GUI thread). A heap lParam that arrives
    // here belongs to the window.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    // Timer `id` has run out (GUI thread).
    virtual void OnTimer(unsigned id) { (void)id; }

protected:
    KRWndBase();
    virtual ~KRWndBase();

private:
    friend class KRWndReceiver;
    friend int PostMessage(HWND, UINT, WPARAM, LPARAM, LParamFree);
    friend LRESULT SendMessage(HWND, UINT, WPARAM, LPARAM);

    HWND m_hwnd;
    // Receives this window's messages and timers; deleting it with the window
    // deletes what is still queued for it.
    std::unique_ptr<QObject> m_receiver;
    std::map<unsigned, int> m_timers;  // our id -> Qt timer id
};

// A Qt class with the layer part: KRWnd<QWidget>, KRWnd<QDialog>, or
// KRWnd<QObject> for a windowless message target.
template <class QtBase>
class KRWnd : public QtBase, public KRWndBase {
public:
    template <class... Args>
    explicit KRWnd(Args&&... args) : QtBase(std::forward<Args>(args)...) {}
};

}  // namespace krgui
