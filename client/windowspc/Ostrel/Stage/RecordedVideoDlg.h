#pragma once
// The recorded-video window: the frames of a recorded lesson video, with an
// advertisement in front until the first frame. No window of the program
// opens it yet; its size setting ("VcrScale") is read on every lesson.

#include <QDialog>
#include <QImage>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CAdImageStatic;
class CVentrelInfoBase;

// The "VcrScale" text: "W*H" sets the window's client size (decimal, 0
// without digits), anything else the scale in percent of the frame's size.
void ParseVcrScale(const std::string& text);
struct VcrScale {
    int width = 640;
    int height = 480;
    int scale = 0;
};
VcrScale GetVcrScaleValues();
// Back to 640 x 480 without a scale (tests).
void ResetVcrScale();

class CDialogOnlineVCR : public QDialog {
    Q_OBJECT
public:
    enum : int { kAdControl = 5036 };
    explicit CDialogOnlineVCR(QWidget* parent = nullptr);
    ~CDialogOnlineVCR() override;

    // Before the window shows: the advertisements of `position` of `info`.
    void SetAdSource(CVentrelInfoBase* info, int position) {
        m_pInfo = info;
        m_nAdPosition = position;
    }
    // Sizes, centres and shows the window with its advertisement.
    void Open();
    // One frame: `width` x `height` 24-bit pixels (BGR), bottom row first.
    // Frames with a size or pixels missing are ignored. GUI thread.
    void ShowFrame(int width, int height, const uint8_t* pixels);

    CAdImageStatic* Advertisement() const { return m_pAd; }
    bool HasShownFrame() const { return m_bFirstShown; }
    // What the client area shows now (tests).
    QImage Surface() const;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void SizeClient(int width, int height);
    void Redraw();

    CAdImageStatic* m_pAd;
    CVentrelInfoBase* m_pInfo = nullptr;
    int m_nAdPosition = 0;
    bool m_bFirstShown = false;
    bool m_bBroughtToFront = false;
    int m_nWidth = 0, m_nHeight = 0;
    mutable std::mutex m_surfaceLock;  // the painted surface and the client size
    QImage m_surface;
    int m_nFrameWidth = 0, m_nFrameHeight = 0;
    std::vector<uint8_t> m_frame;
};
