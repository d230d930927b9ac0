/*
 * Turns blocking network work asked for on the GUI thread into a worker thread plus a nested event
 * loop. Run and RunWork pick the cancel, the innermost open scope's or a fresh one, and Wait
 * starts the worker, runs the loop and joins. The scope and wait lists have no lock and rely on
 * being used on the GUI thread.
 */
#include "WebWait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "HttpJsonReader.h"
#include "KRNetCommon.h"
#include "KRNetWait.h"

namespace {

// Lives on the stack of its Wait call, which takes it off g_waits before the loop it points to is
// destroyed.
struct WaitRecord {
    std::shared_ptr<CKRNetCancel> cancel;
    QEventLoop* loop;
};

// GUI thread only: the open scopes (innermost last) and the running waits.
std::vector<std::shared_ptr<CKRNetCancel>> g_scopes;
std::vector<WaitRecord*> g_waits;

class GuiWaiter : public CKRNetWaiter {
public:
    bool MustNotBlock() const override { return CWebWait::OnGuiThread(); }
    bool Run(CHttpJsonReader& reader, const std::function<void(CHttpJsonReader&)>& work) override {
        return CWebWait::Run(reader, work);
    }
};

GuiWaiter g_guiWaiter;

// Linked in with any use of the wait, the reader finds it.
const bool g_installed = (KRNetSetWaiter(&g_guiWaiter), true);

}  // namespace

void CWebWait::Install() {
    (void)g_installed;
    KRNetSetWaiter(&g_guiWaiter);
}

bool CWebWait::OnGuiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    // False without an application or while it closes down, so Run and RunWork then do the work
    // directly instead of starting a loop.
    return app && !QCoreApplication::closingDown() && QThread::currentThread() == app->thread();
}

bool CWebWait::Run(CHttpJsonReader& reader, const std::function<void(CHttpJsonReader&)>& work) {
    if (!OnGuiThread()) {
        work(reader);
        return !reader.Cancelled();
    }
    std::shared_ptr<CKRNetCancel> cancel =
        g_scopes.empty() ? std::make_shared<CKRNetCancel>() : g_scopes.back();
    CHttpJsonReader own(reader);
    own.SetCancel(cancel);
    // Capturing `own` by reference is sound because Wait joins the worker before it returns.
    return Wait(cancel, [&] { work(own); });
}

bool CWebWait::RunWork(const std::function<void(const CKRNetCancel& cancel)>& work) {
    if (!OnGuiThread()) {
        const CKRNetCancel none;
        work(none);
        return true;
    }
    std::shared_ptr<CKRNetCancel> cancel =
        g_scopes.empty() ? std::make_shared<CKRNetCancel>() : g_scopes.back();
    return Wait(cancel, [&] { work(*cancel); });
}

bool CWebWait::Wait(const std::shared_ptr<CKRNetCancel>& cancel, const std::function<void()>& work) {
    // This is what makes later requests of a cancelled scope fail without starting a thread.
    if (cancel->Cancelled()) return false;
    QEventLoop loop;
    WaitRecord me{cancel, &loop};
    g_waits.push_back(&me);
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        work();
        // Set before the quit is posted, so a loop ended by that quit finds the flag true and the
        // finished work is not cancelled below.
        finished.store(true, std::memory_order_release);
        // Posted: the loop outlives the worker, which is joined below.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Events handled here can start another Wait on top of this one. This exec returns only after
    // the inner one has, even if its own worker finished earlier.
    if (!finished.load(std::memory_order_acquire) && !cancel->Cancelled()) loop.exec();
    g_waits.erase(std::find(g_waits.begin(), g_waits.end(), &me));
    // Also ended when the application exits every loop: the request with it.
    if (!finished.load(std::memory_order_acquire)) cancel->Cancel();
    // Ended by a cancel: the transfer has been woken, the join is short.
    worker.join();
    // A cancel that arrives after the work has finished still gives false.
    return !cancel->Cancelled();
}

void CWebWait::CancelAll() {
    // Scopes without a running wait are cancelled too, which stops the next request of their
    // action.
    for (const auto& c : g_scopes) c->Cancel();
    for (WaitRecord* w : g_waits) {
        w->cancel->Cancel();
        w->loop->quit();
    }
}

int CWebWait::Running() {
    return static_cast<int>(g_waits.size());
}

CWebWaitScope::CWebWaitScope() : m_cancel(std::make_shared<CKRNetCancel>()) {
    // A scope made on another thread is not listed, so neither the waits nor CancelAll use its
    // cancel.
    if (CWebWait::OnGuiThread()) g_scopes.push_back(m_cancel);
}

CWebWaitScope::~CWebWaitScope() {
    // Looked up by its cancel, so scopes need not end in reverse order; a wait still running keeps
    // its own share of the cancel.
    const auto it = std::find(g_scopes.begin(), g_scopes.end(), m_cancel);
    if (it != g_scopes.end()) g_scopes.erase(it);
}

bool CWebWaitScope::Cancelled() const {
    return m_cancel->Cancelled();
}
