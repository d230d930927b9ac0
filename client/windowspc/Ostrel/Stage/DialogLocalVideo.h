#pragma once
// The small tool window that shows the user's own camera picture during a
// lesson. It only holds the picture panel, sizes itself on request and tells
// the stage when it is closed.

#include <QDialog>

class CDialogLocalVideo : public QDialog {
public:
    explicit CDialogLocalVideo(QWidget* parent = nullptr);

    // Sizes the panel `width` wide at the video aspect and the window around
    // it without moving it; the window's outer height.
    int SetVideoSize(int width);
    bool IsSized() const { return m_bSized; }
    // The camera's preview target.
    QWidget* GetVideoPanel() const { return m_panel; }
    void SetTitle(const QString& text) { setWindowTitle(text); }

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void reject() override {}

private:
    QWidget* m_panel;
    bool m_bSized = false;
};
