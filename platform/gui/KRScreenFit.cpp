#include "KRScreenFit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace krgui {

namespace {

// A usual title bar and border until the window manager tells its own.
constexpr QMargins kFrameEstimate(4, 30, 4, 4);

bool Frameless(const QWidget* w) {
    // Without a window system (offscreen, minimal) no window has a frame.
    const QString platform = QGuiApplication::platformName();
    return w->windowFlags().testFlag(Qt::FramelessWindowHint) || platform == QLatin1String("offscreen") ||
           platform == QLatin1String("minimal");
}

void Apply(QWidget* w, QSize wanted, const QMargins& frame) {
    QRect area(0, 0, 1024, 768);
    if (QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen()) area = s->availableGeometry();
    const QRect fit = FitToArea(area, wanted, frame);
    if (fit.width() < w->minimumWidth() || fit.height() < w->minimumHeight())
        w->setMinimumSize(w->minimumSize().boundedTo(fit.size()));
    w->setGeometry(fit);
}

// Fits the window again when the window manager's frame differs from the
// one it was fitted with. The frame is known only once the manager has
// framed the window: at the widget's Show it may still read as none, and
// framing moves nothing when the manager keeps the client in place, so the
// platform window's exposures are watched too.
class Refit : public QObject {
public:
    static constexpr const char* kName = "krgui-refit";
    Refit(QWidget* w, QSize wanted, const QMargins& used) : QObject(w), m_wanted(wanted), m_used(used) {
        setObjectName(QLatin1String(kName));
    }
    void Set(QSize wanted, const QMargins& used) {
        m_wanted = wanted;
        m_used = used;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        auto* w = static_cast<QWidget*>(parent());
        if (watched == w && e->type() == QEvent::Show && w->windowHandle() && m_window != w->windowHandle()) {
            m_window = w->windowHandle();
            m_window->installEventFilter(this);
        }
        const bool check = watched == w ? e->type() == QEvent::Move || e->type() == QEvent::Resize ||
                                              e->type() == QEvent::Show
                                        : e->type() == QEvent::Expose;
        if (check && w->isVisible() && !m_busy) {
            const QMargins frame = WindowFrame(w);
            if (frame != m_used) {
                m_used = frame;
                m_busy = true;
                Apply(w, m_wanted, frame);
                m_busy = false;
            }
        }
        return false;
    }

private:
    QSize m_wanted;  // the size asked for, before it was fitted
    QMargins m_used;
    QPointer<QWindow> m_window;
    bool m_busy = false;
};

}  // namespace

QRect FitToArea(const QRect& area, QSize client, const QMargins& frame) {
    const int maxW = std::max(1, area.width() - frame.left() - frame.right());
    const int maxH = std::max(1, area.height() - frame.top() - frame.bottom());
    client = QSize(std::clamp(client.width(), 1, maxW), std::clamp(client.height(), 1, maxH));
    const int outerW = client.width() + frame.left() + frame.right();
    const int outerH = client.height() + frame.top() + frame.bottom();
    const QPoint outer(area.x() + (area.width() - outerW) / 2, area.y() + (area.height() - outerH) / 2);
    return QRect(outer + QPoint(frame.left(), frame.top()), client);
}

QMargins WindowFrame(const QWidget* w) {
    if (Frameless(w)) return QMargins();
    if (w->isVisible() && w->windowHandle()) return w->windowHandle()->frameMargins();
    return kFrameEstimate;
}

void FitToScreen(QWidget* w) {
    if (!w || !w->isWindow()) return;
    const QSize wanted = w->size();
    const QMargins frame = WindowFrame(w);
    Apply(w, wanted, frame);
    if (Frameless(w)) return;
    if (QObject* refit = w->findChild<QObject*>(QLatin1String(Refit::kName), Qt::FindDirectChildrenOnly)) {
        static_cast<Refit*>(refit)->Set(wanted, frame);
        return;
    }
    w->installEventFilter(new Refit(w, wanted, frame));
}

}  // namespace krgui
