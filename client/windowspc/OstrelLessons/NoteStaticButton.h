#pragma once
// The owner-painted image button of the board, document and tool windows:
// one of eight pictures by mouse state, enabled state and an optional check,
// a tooltip with its text, hover notices to a notify window, and the press
// point for derived buttons that let the user drag them. The button keeps its
// own ARGB copies of every picture it is given.

#include <QImage>
#include <QString>
#include <QWidget>

#include "KRWindow.h"

struct KRCriticalSection;

// Key flags of a mouse message, as the handlers take them.
constexpr unsigned MK_LBUTTON = 0x0001;
constexpr unsigned MK_RBUTTON = 0x0002;
constexpr unsigned MK_SHIFT = 0x0004;
constexpr unsigned MK_CONTROL = 0x0008;
constexpr unsigned MK_MBUTTON = 0x0010;

// The held buttons and modifiers of a Qt mouse event as key flags.
unsigned NoteKeyFlags(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers);

// The picture slot a button paints, or -1 for none. `present[i]` tells
// whether slot i holds a picture. A disabled window always draws its disabled
// slot (even an empty one); an enabled one draws the slot of its state only
// when that slot holds a picture. With flag 2 and a check the checked slot of
// the same state stands in.
int NoteButtonSlot(bool enabled, int state, unsigned flags, int check, const bool present[8]);

class CNoteStaticButton : public krgui::KRWnd<QWidget> {
    Q_OBJECT
public:
    // m_dwFlags bits.
    static constexpr unsigned kPressAndDrag = 1;
    static constexpr unsigned kCheckedImages = 2;
    // m_nState values.
    static constexpr int kNormal = 0;
    static constexpr int kHover = 1;
    static constexpr int kDisabledLook = 2;
    static constexpr int kPressed = 4;
    static constexpr int kSlots = 9;
    static constexpr int kBackSlot = 8;

    CNoteStaticButton();
    ~CNoteStaticButton() override;

    // Creates the window as a child of `parent` at `rect` (parent client
    // coordinates) with control id `id`; the text becomes the tooltip and the
    // parent the notify window.
    virtual bool Create(const QString& text, unsigned style, unsigned flags, const QRect& rect, QWidget* parent,
                        int id);
    virtual bool Create(const QString& text, unsigned style, const QRect& rect, QWidget* parent, int id);

    void SetNotifyWnd(HWND hwnd) { m_hNotifyWnd = hwnd; }
    HWND GetNotifyWnd() const { return m_hNotifyWnd; }

    // Null arguments keep their slots.
    void SetImages(const QImage* normal, const QImage* hover, const QImage* pressed, const QImage* disabled);
    // Slots 0-7: normal, hover, pressed, disabled, then the same checked.
    void SetStateImages(const QImage* const images[8]);
    void SetBackImage(const QImage* image);

    void SetCheck(int check);
    int GetCheck() const { return m_bCheck; }
    void SetFlags(unsigned flags) { m_dwFlags = flags; }
    unsigned GetFlags() const { return m_dwFlags; }
    int GetState() const { return m_nState; }
    bool IsDragging() const { return m_bDragging != 0; }
    // The last press point while press-and-drag is on, else nullptr.
    const POINT* GetDragPoint() const { return m_pDragPoint; }
    const QImage* GetImage(int slot) const;

    // A new client-sized ARGB picture of what painting draws now (transparent
    // where nothing is drawn); nullptr and a log line when it cannot be made.
    // Free it with FreeStateImage.
    QImage* RenderStateImage();
    static void FreeStateImage(QImage* image);

    // Mouse handlers; derived buttons call them before their own handling.
    // Points are client coordinates.
    virtual void OnMouseMove(unsigned keyFlags, QPoint point);
    virtual void OnLButtonDown(unsigned keyFlags, QPoint point);
    virtual void OnLButtonUp(unsigned keyFlags, QPoint point);
    virtual void OnMouseLeave();

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void changeEvent(QEvent* e) override;

    HWND ParentHwnd() const;
    void DrawState(QPainter& p);

    HWND m_hNotifyWnd = 0;
    KRCriticalSection* m_pLock;
    int m_bCheck = 0;
    QImage* m_pImages[kSlots] = {};
    unsigned m_dwFlags = 0;
    int m_bDragging = 0;
    POINT* m_pDragPoint = nullptr;
    int m_nState = kNormal;
    int m_nId = 0;
    bool m_bPressedInside = false;

private:
    void StoreCopy(int slot, const QImage* image);

    // The last state picture scaled to the client size, premultiplied:
    // repaints of an unchanged state blit it instead of scaling again. Keyed
    // by the picture's cache key (a new copy gets a new one) and the size.
    QImage m_face;
    qint64 m_faceKey = 0;
};
