#pragma once
// A small window with one member's video and one or two buttons, for three
// uses: a private video chat (mode 0), a device test the user can abort
// (1), and a device test the user judges as passed or failed (2). When it
// goes it tells the main window which use it served and how it ended
// (WM_PRIVATE_CHAT_NOTE: the mode, and 1 when passed). Nothing in the
// program opens it yet.

#include <QDialog>

class CRoomMember;
class CVideoStatic;
class QPushButton;

class CDialogPrivateChat : public QDialog {
    Q_OBJECT
public:
    enum Mode { kPrivateChat = 0, kDeviceTest = 1, kDeviceVerdict = 2 };
    static constexpr int kButtonWidth = 75;
    static constexpr int kButtonHeight = 23;

    // Deletes itself when a button ends it.
    explicit CDialogPrivateChat(QWidget* parent = nullptr);
    ~CDialogPrivateChat() override;

    // Not owned; read by InitDialog only.
    void SetMember(const CRoomMember* member, int mode) {
        m_pMember = member;
        m_nMode = mode;
    }
    void SetVideoWidth(int width) { m_nVideoWidth = width; }
    CVideoStatic* GetVideoPanel() const { return m_panel; }

    // Caption and button texts by mode; with a member, its name on the
    // panel and the first layout. Done once, by the first show when not
    // called before.
    void InitDialog();
    // Panel `width` wide at the top, the buttons below it, the window
    // around them.
    void Layout(int width);

    QPushButton* PassButton() const { return m_pass; }
    QPushButton* CloseButton() const { return m_close; }
    bool Passed() const { return m_bPassed; }

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void End(bool passed);

    QPushButton* m_pass;
    QPushButton* m_close;
    CVideoStatic* m_panel;
    int m_nMode = kPrivateChat;
    const CRoomMember* m_pMember = nullptr;
    int m_nVideoWidth = 0;
    bool m_bLaidOut = true;
    bool m_bPassed = false;
    bool m_bInitDone = false;
};
