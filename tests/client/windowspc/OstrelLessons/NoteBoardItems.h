/*
 * Builds on the board fixture and drives the board from outside: tool choices go through host as
 * window messages, while mouse and drop input go straight to the widget as Qt events. Mouse and
 * Drop call ProcessQueued before they return, so a test can check the outcome on its next line.
 * Composed and Tape then fetch the page as an image, and CountNear counts the pixels of an
 * expected colour in it.
 */
#pragma once
// A ready board (background, binding, chalk, strip collapsed) with mouse
// helpers for its texts, shapes and pictures.
#include <QMimeData>
#include <QPainter>
#include <QUrl>

#include "KRWndMessages.h"
#include "NoteBoardFixture.h"

class NoteItemsTest : public NoteBoardTest {
protected:
    void SetUp() override {
        NoteBoardTest::SetUp();
        Ready();
    }
    void TextMode() { host->Send(WM_NOTE_SELECT_TOOL, CNoteStatic::kToolText); }
    void ShapeMode(int kind) {
        host->Send(WM_NOTE_SELECT_TOOL, CNoteStatic::kToolShape);
        host->Send(WM_NOTE_GRAPH_TYPE, static_cast<WPARAM>(kind));
    }
    static void Mouse(QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButton button,
                      Qt::MouseButtons buttons) {
        // The last-but-one argument is the button that changed and the one after it the buttons
        // held afterwards, so a press passes the left button twice and a release passes NoButton
        // for the second.
        QMouseEvent e(type, QPointF(local), QPointF(w->mapToGlobal(local)), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
        krtest::ProcessQueued();
    }
    void Press(QPoint p) { Mouse(board, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton); }
    void Release(QPoint p) { Mouse(board, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton); }
    void Click(QPoint p) {
        Press(p);
        Release(p);
    }
    // Press, two moves to the end (the first makes the box or overlay, the
    // second sizes it), release.
    void Drag(QPoint from, QPoint to) {
        Press(from);
        Move({to, to});
        Release(to);
    }
    // A drag on a child window from its point `from` by `delta`.
    static void DragChild(QWidget* w, QPoint from, QPoint delta, Qt::MouseButtons buttons = Qt::LeftButton) {
        Mouse(w, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        // The end point is kept in global coordinates because the window may follow the mouse.
        // From (5, 5) by (20, 0), a window that moved 20 to the right gets its release at local
        // (5, 5) again; a fixed local point would add a second 20.
        const QPoint global = w->mapToGlobal(from) + delta;
        Mouse(w, QEvent::MouseMove, w->mapFromGlobal(global), Qt::NoButton, buttons);
        Mouse(w, QEvent::MouseButtonRelease, w->mapFromGlobal(global), Qt::LeftButton, Qt::NoButton);
    }
    static void DragPanel(QWidget* panel, QPoint from, QPoint delta,
                          Qt::MouseButtons buttons = Qt::LeftButton) {
        DragChild(panel, from, delta, buttons);
    }
    void AddText(const char16_t* text, const QRect& r, uint32_t argb) {
        const uint32_t keep = g_CurrentPenColor;
        g_CurrentPenColor = argb;
        // The right edge is left + width because QRect::right() is one less: a rectangle at 10
        // with width 100 gives 110, not 109.
        board->GetTextTool()->PutText(text, r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
        g_CurrentPenColor = keep;
    }
    // The page with its texts, as tapes and the history get it.
    QImage Composed() {
        QImage img(board->GetPage().size(), QImage::Format_ARGB32_Premultiplied);
        board->ComposePage(&img, 1);
        return img;
    }
    QImage Tape() {
        QImage img(board->GetPage().size(), QImage::Format_ARGB32_Premultiplied);
        int flag = 0;
        // Both pointers refer to locals, so the message has to be handled before Send returns.
        host->Send(WM_NOTE_GET_TAPE_IMAGE, reinterpret_cast<WPARAM>(&img), reinterpret_cast<LPARAM>(&flag));
        return img;
    }
    static int CountNear(const QImage& img, const QRect& area, QRgb want, int tol = 60) {
        int n = 0;
        // Clipping keeps pixel() inside the image; an area wholly outside counts 0.
        const QRect a = area & img.rect();
        for (int y = a.top(); y <= a.bottom(); ++y)
            for (int x = a.left(); x <= a.right(); ++x) n += krtest::ColorNear(img.pixel(x, y), want, tol);
        return n;
    }
    // A picture file of one colour in the test folder.
    std::string PictureFile(const char* name, QSize size, QColor colour, const char* format) {
        QImage img(size, QImage::Format_RGB32);
        img.fill(colour);
        const std::string path = dir + "/" + name;
        EXPECT_TRUE(img.save(QString::fromStdString(path), format));
        return path;
    }
    void Drop(const QList<QUrl>& urls, QPoint at) {
        QMimeData mime;
        mime.setUrls(urls);
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(board, &enter);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(board, &drop);
        krtest::ProcessQueued();
    }
};
