#pragma once
// A static control showing one picture stretched to its size: a picture
// file, or a rectangle of a skin image. It paints nothing else, so whatever
// lies under it (the dialog's background) shows through transparent parts
// and stays visible when the file cannot be loaded.

#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>

class CPictureStatic : public QWidget {
public:
    explicit CPictureStatic(QWidget* parent = nullptr);

    // Shows the picture file (UTF-8 path) and forgets any skin source; a
    // null or empty path only clears the previous file.
    void SetImageFile(const char* path);
    // Shows `source` of `skin` (borrowed, must outlive the control) and drops
    // the file; a null skin changes nothing.
    void SetSkinImage(const QImage* skin, const QRect& source);

    const QString& ImageFile() const { return m_strFile; }
    const QImage* SkinImage() const { return m_pSkin; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    const QImage* m_pSkin = nullptr;
    QRect m_source;
    QString m_strFile;
};
