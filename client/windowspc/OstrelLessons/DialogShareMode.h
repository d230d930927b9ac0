#pragma once
// The small modal dialog in which the teacher chooses between sharing the
// whole screen (1) and a rectangle of it (2); 0 when closed without a
// choice. Drawn from the skin bitmap.

#include <QDialog>
#include <QImage>
#include <QRect>
#include <memory>

#include "KRWindow.h"

struct KRCriticalSection;

// The dialog is skinned (458 × 232, centred) on a screen at least that large.
bool ShareModeSkinned(QSize screen);

class CDialogShareMode : public krgui::KRWnd<QDialog> {
public:
    // Images, in this order.
    enum { kBack, kChoice1, kChoice1Hover, kChoice2, kChoice2Hover, kClose, kCloseHover, kCloseThird, kImages };

    explicit CDialogShareMode(QWidget* parent = nullptr);
    ~CDialogShareMode() override;

    int GetShareMode() const { return m_nResult; }
    int GetHoverState() const { return m_nHover; }
    bool IsSkinned() const { return m_bSkinned; }
    // Places and skins the dialog for the primary screen (done when shown).
    void InitDialog();
    // The composed picture of the current state; null before the images exist.
    const QImage* Compose();

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void showEvent(QShowEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    int m_nResult = 0;
    int m_nHover = 0;
    KRCriticalSection* m_pLock;
    QImage m_composed;
    QRect m_rcClose, m_rcChoice1, m_rcChoice2, m_rcCaption;
    std::unique_ptr<QImage> m_images[kImages];
    bool m_bSkinned = false;
    bool m_bInit = false;
    bool m_bMoving = false;
    QPoint m_movePress;
};
