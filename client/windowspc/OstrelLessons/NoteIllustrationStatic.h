#pragma once
// A picture floating over the board until it is released into the page:
// moved by its body, resized by the 5-pixel bands of its edges and corners,
// always kept 10 pixels inside the board, and closed for good with its
// close button. Release draws it into the page through the board's current
// tool; a closed picture is never drawn.
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QWidget>
#include <memory>

#include "KRWindow.h"

class CNoteDrawObject;
class CNoteStaticButton;

class CNoteIllustrationStatic : public krgui::KRWnd<QWidget> {
    Q_OBJECT
public:
    static constexpr int kCloseId = 256;
    // Hit-test codes of the handle bands; kBody elsewhere.
    enum Hit { kBody = 0, kLeft, kRight, kTop, kTopLeft, kTopRight, kBottom, kBottomLeft, kBottomRight };

    // `toolSlot` is the board's current-tool member (not owned).
    CNoteIllustrationStatic(std::unique_ptr<CNoteDrawObject>* toolSlot, QWidget* board);
    ~CNoteIllustrationStatic() override;

    // The picture from a file (an empty picture when it cannot be read),
    // fitted to the board and placed 10 pixels inside it.
    void LoadFile(const QString& path);
    // A copy of `image`, fitted and placed the same way; false for null.
    bool LoadBitmap(const QImage* image);
    void SetActive(int active);
    int IsActive() const { return m_bActive; }
    void SetNoticeWindow(HWND notice) { m_hNotice = notice; }
    // 0 once closed with its button: never drawn, never released into the page.
    int ReDrawToParent() const { return m_bReDrawImageToParent; }
    const QImage& Picture() const { return m_picture; }
    CNoteStaticButton* CloseButton() const { return m_pClose; }

    // The size that fits a w x h picture into the board.
    static QSize FitToParent(int w, int h, int boardW, int boardH);
    // Left, top, right, bottom kept 10 pixels inside a boardW x boardH board.
    static QRect ClampedRect(int l, int t, int r, int b, int boardW, int boardH);
    void MoveClamped(int l, int t, int r, int b);
    Hit HitTest(QPoint client) const;
    // The picture and its frame into `target` at its place scaled from
    // `reference` (the board's client rectangle), with the close button.
    void DrawInto(QImage* target, const QRect& reference);
    // Draws the picture into the page through the current tool (once).
    void Release();
    // A drag that left the picture: centred on the cursor when it is well
    // inside the board.
    void OnDragLeave(QPoint boardCursor);

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    void Place(const QSize& fitted);
    // Picture, frame and corner handles at `size`.
    void PaintFace(QPainter& p, const QSize& size);
    const QImage& Scaled(const QSize& size);
    HWND BoardHwnd() const;

    bool m_bAnchor = false;
    QPoint m_anchor;  // board coordinates of the last drag step
    Hit m_nDragHit = kBody;
    std::unique_ptr<QImage> m_pHandle;
    int m_bActive = 0;
    std::unique_ptr<CNoteDrawObject>* m_pToolSlot;
    int m_bReDrawImageToParent = 1;
    QImage m_picture;
    QImage m_scaled;  // the picture at the window's size, for repaints
    CNoteStaticButton* m_pClose;
    HWND m_hNotice = 0;
};
