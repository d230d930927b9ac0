/*
 * Shows one member's video with buttons chosen by the mode, and reports the outcome from its
 * destructor. Member, mode and video width must be set before the first show, because InitDialog
 * reads them once. Both buttons go through End, which records the result and closes the dialog;
 * closing then deletes it, and that sends the note.
 */
#include "DialogPrivateChat.h"

#include <QFont>
#include <QPushButton>
#include <QResizeEvent>

#include "KRMainWndMsg.h"
#include "KRWndMessages.h"
#include "RoomMember.h"
#include "SettingsRules.h"
#include "VideoStatic.h"

CDialogPrivateChat::CDialogPrivateChat(QWidget* parent)
    : QDialog(parent),
      m_pass(new QPushButton(QStringLiteral("测试通过"), this)),
      m_close(new QPushButton(QStringLiteral("关闭私聊"), this)),
      m_panel(new CVideoStatic(this)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setFont(QFont(QStringLiteral("宋体"), 9));
    m_panel->SetMemberName("私聊视频");
    for (QPushButton* b : {m_pass, m_close}) {
        b->resize(kButtonWidth, kButtonHeight);
        // Keeps Enter from pressing one of these buttons by way of the dialog's default button
        // handling.
        b->setAutoDefault(false);
    }
    connect(m_pass, &QPushButton::clicked, this, [this] { End(true); });
    connect(m_close, &QPushButton::clicked, this, [this] { End(false); });
    // The template's size until the first layout.
    resize(177, 213);
    Layout(width());
}

CDialogPrivateChat::~CDialogPrivateChat() {
    // Posted here, so the note also goes out when the window ends without a button; the result is
    // then 0, as only the pass button sets m_bPassed.
    PostMainWndMessage(WM_PRIVATE_CHAT_NOTE, static_cast<WPARAM>(m_nMode), m_bPassed ? 1 : 0);
}

void CDialogPrivateChat::InitDialog() {
    if (m_bInitDone) return;
    m_bInitDone = true;
    switch (m_nMode) {
        case kPrivateChat:
            setWindowTitle(QStringLiteral("私聊"));
            m_close->setText(QStringLiteral("关闭私聊"));
            break;
        case kDeviceTest:
            setWindowTitle(QStringLiteral("设备测试"));
            m_close->setText(QStringLiteral("中止测试"));
            break;
        case kDeviceVerdict:
            setWindowTitle(QStringLiteral("设备测试"));
            m_close->setText(QStringLiteral("测试不通过"));
            break;
        default:
            break;
    }
    if (m_pMember) {
        m_panel->SetMemberName(m_pMember->GetRoleName().c_str());
        Layout(PrivateChatClientWidth(m_nVideoWidth));
    } else {
        // The constructor laid out for kPrivateChat, so the buttons are placed again for the mode
        // set since.
        Layout(width());
    }
}

void CDialogPrivateChat::Layout(int width) {
    // The resize below must not lay out again.
    m_bLaidOut = false;
    const int panelHeight = m_panel->FitHeightToWidth(width);
    m_panel->move(0, 0);
    const PrivateChatLayout l =
        LayoutPrivateChat(width, panelHeight, kButtonWidth, kButtonHeight, m_nMode == kDeviceVerdict);
    // A negative passX means that this mode has no pass button.
    m_pass->setVisible(l.passX >= 0);
    if (l.passX >= 0) m_pass->move(l.passX, l.buttonY);
    m_close->move(l.closeX, l.buttonY);
    resize(width, l.clientHeight);
    m_bLaidOut = true;
}

void CDialogPrivateChat::showEvent(QShowEvent* e) {
    InitDialog();
    QDialog::showEvent(e);
}

void CDialogPrivateChat::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    // Skips the resize that Layout itself causes; a resize from outside refits the panel and the
    // height to the new width.
    if (!m_bLaidOut) return;
    Layout(e->size().width());
    m_panel->update();
}

void CDialogPrivateChat::End(bool passed) {
    m_bPassed = passed;
    done(Accepted);
}
