#pragma once
// A static control that draws a head picture and repeats a tile picture to
// its right on a background colour. The pictures are the program's bitmap
// resources: picture files named by resource number ("<id>.png", else
// "<id>.bmp") in the resource folder.

#include <QColor>
#include <QImage>
#include <QWidget>
#include <string>

#include "KRColorRef.h"

class CTiledStatic : public QWidget {
    Q_OBJECT
public:
    explicit CTiledStatic(QWidget* parent = nullptr);
    ~CTiledStatic() override;

    // The resource folder: "res" in the program folder unless set.
    static void SetResourceFolder(const std::string& folder);
    static std::string ResourceFolder();
    // The resource picture `id`; a null picture when there is none.
    static QImage LoadResourceBitmap(int id);

    // Takes over a dialog's static: no text, on top of its siblings.
    void Attach();
    void SetBitmaps(COLORREF background, int headId, int tileId);
    // Ignored when negative.
    void SetOffset(int offset);
    int GetHeight() const;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QColor m_back;
    QImage m_head;
    QImage m_tile;
    int m_nOffset = 0;
};
