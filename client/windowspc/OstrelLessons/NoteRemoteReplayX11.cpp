// The replay's injector on the program's own X display, through Qt's
// connection.
#include <QGuiApplication>

#include "KRX11Input.h"
#include "NoteRemoteMessage.h"

namespace {
class X11Injector : public IRemoteInputInjector {
public:
    X11Injector() {
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        m_c = x11 ? x11->connection() : nullptr;
    }
    bool Available() override { return krx11::HasXTest(m_c); }
    bool ScreenSize(int* cx, int* cy) override { return krx11::ScreenSize(m_c, cx, cy); }
    // Each step is handled before the next record: the server sees them in
    // order with what the program asks later.
    void MovePointer(int x, int y) override {
        krx11::MovePointer(m_c, x, y);
        krx11::Sync(m_c);
    }
    void Button(int button, bool down) override {
        krx11::Button(m_c, button, down);
        krx11::Sync(m_c);
    }
    bool Key(uint32_t keySym, bool down) override {
        const bool ok = krx11::Key(m_c, keySym, down);
        krx11::Sync(m_c);
        return ok;
    }

private:
    xcb_connection_t* m_c = nullptr;
};
}  // namespace

std::unique_ptr<IRemoteInputInjector> NewX11RemoteInputInjector() {
    return std::make_unique<X11Injector>();
}
