#pragma once
// A progress bar whose filled part is a colour gradient drawn in bands, with
// the percentage as text when asked.

#include <QColor>
#include <QWidget>

#include "KRColorRef.h"

class QPainter;

class CGradientProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit CGradientProgressBar(QWidget* parent = nullptr);

    // The position becomes `lower`.
    void SetRange(int lower, int upper);
    void GetRange(int* lower, int* upper) const;
    void SetStep(int step);
    int GetStep() const { return m_nStep; }
    void SetPos(int pos);
    int GetPos() const { return m_nPos; }

    void SetStartColour(COLORREF c);
    void SetEndColour(COLORREF c);
    void SetBkColour(COLORREF c);
    void SetTextColour(COLORREF c);
    void ShowPercent(bool show);

    // Draws the bands of the gradient from `start` to `end` in `rect` (its
    // left at 0) up to the first band whose right edge lies beyond `limit`,
    // and the rest of the rectangle in `back`. Equal colours draw nothing.
    static void DrawGradient(QPainter* p, const QRect& rect, int limit, QColor start, QColor end,
                             QColor back);

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    int m_nLower = 0;
    int m_nUpper = 100;
    int m_nStep = 10;
    int m_nPos = 0;
    QColor m_start{255, 0, 0};
    QColor m_end{0, 0, 255};
    QColor m_back;
    QColor m_text{255, 255, 255};
    bool m_bShowText = false;
};
