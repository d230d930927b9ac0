#include "KRWindow.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimerEvent>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#if defined(__SANITIZE_THREAD__)
#define KR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KR_TSAN 1
#endif
#endif
#ifdef KR_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace krgui {

namespace {

// Handles of living windows. Never destroyed: a window may outlive static
// destruction.
struct HandleTable {
    std::shared_mutex mu;
    std::unordered_map<HWND, KRWndBase*> windows;
    std::atomic<HWND> next{1};
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

// What a sender on another thread waits on.
struct SendWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    LRESULT result = 0;

    void Finish(LRESULT r) {
        std::lock_guard<std::mutex> lk(mu);
        result = r;
        done = true;
        cv.notify_all();
    }
    LRESULT Wait() {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [this] { return done; });
        return result;
    }
};

std::atomic<PostHook> g_postHook{nullptr};

void CallPostHook(HWND hwnd, UINT message) {
    if (PostHook hook = g_postHook.load(std::memory_order_acquire)) hook(hwnd, message);
}

// Qt hands a posted event to the GUI thread under its own futex-based lock,
// which ThreadSanitizer does not see: tell it about the hand-over.
inline void HandOver(void* event) {
#ifdef KR_TSAN
    __tsan_release(event);
#else
    (void)event;
#endif
}
inline void TakeOver(void* event) {
#ifdef KR_TSAN
    __tsan_acquire(event);
#else
    (void)event;
#endif
}

QEvent::Type MessageEventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// One queued message. Destroyed without having been handled (its window went
// first), it frees the lParam by the poster's rule and releases a waiting
// sender with 0.
class MessageEvent : public QEvent {
public:
    MessageEvent(UINT message, WPARAM wParam, LPARAM lParam, LParamFree freeLParam,
                 std::shared_ptr<SendWait> wait)
        : QEvent(MessageEventType()),
          message(message),
          wParam(wParam),
          lParam(lParam),
          m_free(freeLParam),
          m_wait(std::move(wait)) {}
    ~MessageEvent() override {
        TakeOver(this);
        if (m_handled) return;
        if (m_free && lParam) m_free(lParam);
        if (m_wait) m_wait->Finish(0);
    }

    // The handler is about to run: from here the lParam is the window's.
    void Taken() { m_handled = true; }
    void Answer(LRESULT r) {
        if (m_wait) m_wait->Finish(r);
    }

    const UINT message;
    const WPARAM wParam;
    const LPARAM lParam;

private:
    LParamFree m_free;
    std::shared_ptr<SendWait> m_wait;
    bool m_handled = false;
};

}  // namespace

class KRWndReceiver : public QObject {
public:
    explicit KRWndReceiver(KRWndBase* owner) : m_owner(owner) {}

protected:
    bool event(QEvent* e) override {
        TakeOver(e);
        if (e->type() != MessageEventType()) return QObject::event(e);
        auto* m = static_cast<MessageEvent*>(e);
        m->Taken();
        // The handler may destroy the window: touch nothing of it afterwards.
        m->Answer(m_owner->WindowProc(m->message, m->wParam, m->lParam));
        return true;
    }
    void timerEvent(QTimerEvent* e) override {
        for (const auto& [id, qtId] : m_owner->m_timers) {
            if (qtId == e->timerId()) {
                m_owner->OnTimer(id);
                return;
            }
        }
    }

private:
    KRWndBase* m_owner;
};

char* NewHeapText(const char* text) {
    if (!text) return nullptr;
    const size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}

UINT RegisterWindowMessage(const char* name) {
    if (!name || !*name) return 0;
    static std::mutex mu;
    static auto* names = new std::unordered_map<std::string, UINT>;  // lives past static destruction
    std::lock_guard<std::mutex> lk(mu);
    auto it = names->find(name);
    if (it != names->end()) return it->second;
    const UINT number = 0xC000u + static_cast<UINT>(names->size());
    names->emplace(name, number);
    return number;
}

void SetPostHook(PostHook hook) {
    g_postHook.store(hook, std::memory_order_release);
}

void FreeHeapText(LPARAM text) {
    delete[] reinterpret_cast<char*>(text);
}

KRWndBase::KRWndBase() : m_hwnd(Table().next.fetch_add(1)), m_receiver(new KRWndReceiver(this)) {
    HandleTable& t = Table();
    std::unique_lock<std::shared_mutex> lk(t.mu);
    t.windows.emplace(m_hwnd, this);
}

KRWndBase::~KRWndBase() {
    {
        HandleTable& t = Table();
        std::unique_lock<std::shared_mutex> lk(t.mu);
        t.windows.erase(m_hwnd);
    }
    // No post reaches the receiver any more; deleting it deletes (and so
    // frees) what is still queued and stops the timers.
    m_receiver.reset();
}

bool KRWndBase::SetTimer(unsigned id, int ms) {
    if (ms < 0) return false;
    auto it = m_timers.find(id);
    if (it != m_timers.end()) {
        m_receiver->killTimer(it->second);
        m_timers.erase(it);
    }
    // Precise: a coarse timer may fire up to 5% early, and callers count
    // on a period never being shorter than asked.
    const int qtId = m_receiver->startTimer(ms, Qt::PreciseTimer);
    if (qtId == 0) return false;
    m_timers.emplace(id, qtId);
    return true;
}

bool KRWndBase::KillTimer(unsigned id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return false;
    m_receiver->killTimer(it->second);
    m_timers.erase(it);
    return true;
}

int KRWndBase::TimerPeriod(unsigned id) const {
    auto it = m_timers.find(id);
    QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance(m_receiver->thread());
    if (it == m_timers.end() || !d) return 0;
    for (const QAbstractEventDispatcher::TimerInfo& t : d->registeredTimers(m_receiver.get()))
        if (t.timerId == it->second) return t.interval;
    return 0;
}

int PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LParamFree freeLParam) {
    if (!hwnd) return 0;
    auto* ev = new MessageEvent(message, wParam, lParam, freeLParam, nullptr);
    HandOver(ev);
    bool queued = false;
    {
        HandleTable& t = Table();
        std::shared_lock<std::shared_mutex> lk(t.mu);
        auto it = t.windows.find(hwnd);
        if (it != t.windows.end()) {
            // Queued under the lock: the window cannot go in between, and once
            // it goes its receiver takes the event with it.
            QCoreApplication::postEvent(it->second->m_receiver.get(), ev);
            queued = true;
        }
    }
    if (!queued) {
        ev->Taken();  // not queued: the lParam stays the caller's
        delete ev;
        return 0;
    }
    CallPostHook(hwnd, message);
    return 1;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!hwnd) return 0;
    KRWndBase* direct = nullptr;
    auto wait = std::make_shared<SendWait>();
    {
        HandleTable& t = Table();
        std::shared_lock<std::shared_mutex> lk(t.mu);
        auto it = t.windows.find(hwnd);
        if (it == t.windows.end()) return 0;
        QObject* receiver = it->second->m_receiver.get();
        if (receiver->thread() == QThread::currentThread()) {
            direct = it->second;  // only this thread can destroy it
        } else {
            auto* ev = new MessageEvent(message, wParam, lParam, nullptr, wait);
            HandOver(ev);
            QCoreApplication::postEvent(receiver, ev);
        }
    }
    if (direct) return direct->WindowProc(message, wParam, lParam);
    CallPostHook(hwnd, message);
    return wait->Wait();
}

bool IsWindow(HWND hwnd) {
    if (!hwnd) return false;
    HandleTable& t = Table();
    std::shared_lock<std::shared_mutex> lk(t.mu);
    return t.windows.count(hwnd) != 0;
}

KRWndBase* FromHandle(HWND hwnd) {
    HandleTable& t = Table();
    std::shared_lock<std::shared_mutex> lk(t.mu);
    auto it = t.windows.find(hwnd);
    return it == t.windows.end() ? nullptr : it->second;
}

}  // namespace krgui
