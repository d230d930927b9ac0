#pragma once
// Static controls painted from parts (rectangles) of one source picture that
// the owner supplies: a left part, a tiled middle and a right part. Each
// paint goes into an offscreen picture that is copied to the window in one
// step. CNumberBadgeStatic adds a background colour and a number badge at
// its right end.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QWidget>

#include "KRColorRef.h"

class QPainter;

class CSkinPartStatic : public QWidget {
    Q_OBJECT
public:
    explicit CSkinPartStatic(QWidget* parent = nullptr);
    ~CSkinPartStatic() override;

    // Borrowed: the picture and the parts must outlive the control. With
    // `resize`, the window keeps its width and takes the middle part's height.
    void SetParts(const QImage* image, const QRect* left, const QRect* middle, const QRect* right, bool resize);

    // What a paint puts on the window, as one picture of the client size.
    QImage PaintImage();

protected:
    virtual void DrawBackground(QPainter& g, const QRect& client);
    virtual void DrawForeground(QPainter& g, const QRect& client);
    void paintEvent(QPaintEvent* e) override;

    const QImage* m_pImage = nullptr;
    const QRect* m_pBlockRectL = nullptr;
    const QRect* m_pBlockRectM = nullptr;
    const QRect* m_pBlockRectR = nullptr;
};

class CNumberBadgeStatic : public CSkinPartStatic {
    Q_OBJECT
public:
    explicit CNumberBadgeStatic(QWidget* parent = nullptr);
    ~CNumberBadgeStatic() override;

    void SetBackColor(COLORREF colour);
    // `parts`: the badge's left part and, with a count above 1, its right
    // part (borrowed). The number is read through `number` at every paint.
    void SetBadge(int count, const QRect* parts, const int* number);
    // A font of the family, regular, `points` in size (the face name in the
    // ANSI code page); `offset` moves the number down.
    void SetFont(const char* face, int points, int offset);
    void SetMargin(int margin);
    // Draws the badge alone into the window's right end.
    void Redraw();
    int GetHeight() const;
    int LastBadgeWidth() const { return m_nBadgeWidth; }
    // Where the number text went at the last paint (client coordinates).
    QRect LastTextRect() const { return m_rcText; }

protected:
    void DrawBackground(QPainter& g, const QRect& client) override;
    void DrawForeground(QPainter& g, const QRect& client) override;

private:
    QColor m_back = QColor(0, 0, 0);
    const QRect* m_pBadgeParts = nullptr;
    int m_nBadgeParts = 0;
    const int* m_pNumber = nullptr;
    QFont m_font;
    int m_nTextOffset = 0;
    int m_nMargin = 0;
    int m_nBadgeWidth = 0;
    QRect m_rcText;
};
