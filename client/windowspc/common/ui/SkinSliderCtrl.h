#pragma once
// A horizontal slider painted from parts of a skin picture: caps, a filled
// and an empty channel, the thumb, and marked ranges drawn with a range part.
// A click makes the thumb jump to the clicked place.

#include <QImage>
#include <QRect>
#include <QSlider>
#include <utility>
#include <vector>

struct SKINSLIDER {
    QRect leftCap, filled, empty, thumb, rightCap;
    int height;
};
struct SKINSLIDERRANGE {
    QRect range;
};

// Where the thumb's centre stands for `pos`: (pos - min) x (width - thumb
// width) / (max - min) + thumb width / 2; an empty range puts the thumb at
// the left.
int SkinSliderThumbCentre(int pos, int minimum, int maximum, int width, int thumbWidth);
// The position a click at x gives: min + (max - min) x (x - channel left) /
// channel width, kept within the range; false for a channel without width.
bool SkinSliderClickPos(int x, int channelLeft, int channelWidth, int minimum, int maximum, int* pos);

class CSkinSliderCtrl : public QSlider {
    Q_OBJECT
public:
    explicit CSkinSliderCtrl(QWidget* parent = nullptr);
    ~CSkinSliderCtrl() override;

    // Borrowed; the window takes the skin's control height.
    void SetSkin(const QImage* image, const SKINSLIDER* skin, const SKINSLIDERRANGE* range);
    // Sets the position, repaints, and with marking on ends the last marked
    // range there.
    void SetPosMarked(int pos);
    void SetMarking(bool on) { m_bMarking = on; }
    // Starts a marked range at `pos` (its end follows the marking).
    void AddMark(int pos) { m_marks.emplace_back(pos, pos); }
    const std::vector<std::pair<int, int>>& Marks() const { return m_marks; }
    bool IsDragging() const { return m_bDragging; }

    int ThumbCentre() const;
    QImage PaintImage();

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    int ChannelLeft() const;
    int ChannelWidth() const;
    void MoveTo(int x);

    bool m_bDragging = false;
    const QImage* m_pImage = nullptr;
    const SKINSLIDER* m_pSkin = nullptr;
    const SKINSLIDERRANGE* m_pRange = nullptr;
    std::vector<std::pair<int, int>> m_marks;
    bool m_bMarking = false;
};
