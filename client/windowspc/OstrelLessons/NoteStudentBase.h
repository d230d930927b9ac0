#pragma once
// The panel base of the board windows: one window-sized ARGB background
// picture under its own lock, drawn stretched over the panel.

#include <QImage>
#include <QWidget>

#include "KRWindow.h"

struct KRCriticalSection;
class QPainter;

class CNoteStudentBase : public krgui::KRWnd<QWidget> {
    Q_OBJECT
public:
    explicit CNoteStudentBase(QWidget* parent = nullptr);
    ~CNoteStudentBase() override;

    // The picture file at the program folder followed by `relativePath`
    // ('\' stands for '/'), at its own size; the old background goes first.
    // 1 in every case: a file that does not load leaves no background.
    int LoadBackImage(const char* relativePath);
    // Clears the background to transparent (making it at the window size when
    // there is none) and draws `image` stretched over it. Null changes
    // nothing (0); otherwise 1.
    int SetBackImage(const QImage* image);
    // The same, by the name the board windows use.
    int SetBackgroundImage(const QImage* image) { return SetBackImage(image); }
    // A new copy of the whole background or of a part lying inside it;
    // nullptr without a background or for a part outside it.
    QImage* CloneBackImage();
    QImage* CloneBackImageRect(int x, int y, int w, int h);
    void DrawBackground(QPainter& g);
    bool HasBackImage();

    // Derived panels call them before their own handling.
    void OnSize(unsigned type, int cx, int cy);
    void OnPaint(QPainter& p);

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

    QImage* m_pBackImage = nullptr;
    KRCriticalSection* m_pLock;
};
