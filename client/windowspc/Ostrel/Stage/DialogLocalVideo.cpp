#include "DialogLocalVideo.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <cmath>

#include "KRMainWndMsg.h"
#include "KRWndMessages.h"
#include "WinUtility.h"

namespace {
constexpr double kVideoAspect = 0.8;  // picture height to width, as the seats
}

CDialogLocalVideo::CDialogLocalVideo(QWidget* parent) : QDialog(parent, Qt::Tool), m_panel(new QWidget(this)) {
    setWindowTitle(QStringLiteral("本地视频"));
    m_panel->setObjectName(QStringLiteral("localVideoPanel"));
    hide();
}

int CDialogLocalVideo::SetVideoSize(int width) {
    m_bSized = true;
    const int height = static_cast<int>(std::lround(width * kVideoAspect));
    m_panel->setGeometry(0, 0, width, height);
    // The client takes the panel; the frame is the window manager's.
    resize(width, height);
    int dx = 0, dy = 0;
    GetWindowFrameExtent(this, &dx, &dy);
    return height + dy;
}

// Enter and Esc neither accept nor dismiss the window.
void CDialogLocalVideo::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            e->accept();
            return;
        default:
            QDialog::keyPressEvent(e);
    }
}

// The close box and Alt+F4 come as one request on X11: both hide the window
// and tell the stage the own picture is off.
void CDialogLocalVideo::closeEvent(QCloseEvent* e) {
    e->ignore();
    hide();
    PostMainWndMessage(WM_SHOW_LOCAL_VIDEO, 0, 0);
}
