#pragma once
// Dragging an item from one registered control of a dialog to another, with
// a drag picture that follows the cursor. Four registered messages ask the
// owner what to drag and tell it where it was dropped:
//   "WM_DD_DRAGENTER" (wParam the source window, lParam the DRAGDROPINFO):
//       the owner answers non-zero and puts a data object into the record;
//   "WM_DD_DRAGOVER" (wParam the source window, lParam the record);
//   "WM_DD_DRAGDROP" (wParam the target window, lParam the record) to the
//       target's owner (or, without one, its parent);
//   "WM_DD_DRAGABORT" (wParam and lParam 0) to the source's owner.
// Window values in wParam and in the record are QWidget pointers. It works
// inside one program; it is not the desktop's drag and drop. GUI thread only.

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <map>
#include <memory>

#include "KRWindow.h"

// The data being dragged; the manager deletes it once the drag ends.
class CDragDropData {
public:
    virtual ~CDragDropData() = default;
    virtual QSize GetDragImageSize(const QFont& font) const = 0;
    virtual void DrawDragImage(QPainter& p, const QRect& area, const QFont& font, QColor colour) const = 0;
};

// A text item: at most 64 pixels wide, cut with an ellipsis when longer.
class CDragDropText : public CDragDropData {
public:
    static constexpr int kMaxWidth = 64;
    explicit CDragDropText(QString text) : m_text(std::move(text)) {}
    QSize GetDragImageSize(const QFont& font) const override;
    void DrawDragImage(QPainter& p, const QRect& area, const QFont& font, QColor colour) const override;
    const QString& Text() const { return m_text; }

private:
    QString m_text;
};

struct DRAGDROPINFO {
    QWidget* hwndSource = nullptr;
    QWidget* hwndTarget = nullptr;
    CDragDropData* data = nullptr;
    POINT pt{0, 0};  // in the current window's client coordinates
};

UINT WM_DD_DRAGENTER_Msg();
UINT WM_DD_DRAGOVER_Msg();
UINT WM_DD_DRAGDROP_Msg();
UINT WM_DD_DRAGABORT_Msg();
// Registers the four messages (start-up).
void RegisterDragDropMessages();

class CDragDropManager : public QObject {
    Q_OBJECT
public:
    // Window flags.
    static constexpr unsigned DDW_SOURCE = 0x01;  // its mouse is filtered
    static constexpr unsigned DDW_TARGET = 0x02;  // it accepts drops
    static constexpr unsigned DDW_KINDS = 0x7C;   // kinds of data, 0x04 to 0x40
    enum State { kIdle = 0, kPressed = 1, kDragging = 2 };

    struct WindowItem {
        int controlId;
        unsigned flags;
    };

    CDragDropManager();
    ~CDragDropManager() override;

    // The dialog's control `controlId`, owned by the dialog.
    bool AddWindow(QWidget* dialog, int controlId, unsigned flags);
    // A list ended by a 0 id.
    int AddWindows(QWidget* dialog, const WindowItem* items);
    bool AddWindow(QWidget* window, unsigned flags, HWND owner);
    void RemoveWindow(QWidget* window);
    unsigned GetFlags(QWidget* window) const;
    HWND GetOwner(QWidget* window) const;

    // A drop on `target` of data from `source`: the target accepts drops and
    // shares a kind with the source.
    bool IsDropAllowed(QWidget* source, QWidget* target) const;

    int GetState() const { return m_state; }
    // The window that shows the drag picture while dragging, else nullptr.
    QWidget* DragImageWindow() const { return m_imageWnd.get(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        QPointer<QWidget> window;
        unsigned flags;
        HWND owner;
    };
    const Entry* Find(const QWidget* w) const;
    QWidget* RegisteredAt(const QPoint& global) const;
    bool OnButtonDown(QWidget* w, const QPoint& global);
    bool OnMouseMove(const QPoint& global);
    bool OnButtonUp(const QPoint& global);
    void Abort();
    void EndDrag();
    void StartImage(const QPoint& global);

    std::map<QWidget*, Entry> m_windows;
    int m_state = kIdle;
    QPointer<QWidget> m_source;
    QPoint m_pressGlobal;
    DRAGDROPINFO m_info;
    std::unique_ptr<QWidget> m_imageWnd;
    bool m_cursorSet = false;
    bool m_appFilter = false;
};
