/*
 * Lays out and drives a slider between two buttons for marking cut ranges on a 0..100 position
 * scale. A click on the cut-mark button runs OnCutMark, which asks the slider to take a mark and
 * flips m_nState only if it does; ShowState then makes the button's picture and tooltip follow
 * that state. Reset puts state, button and marks back together. The marks themselves live in the
 * slider, so CloseMarks and PopRange just forward to it and leave m_nState as it is.
 */
#include "PlaybackBar.h"

#include <QKeyEvent>
#include <QPainter>
#include <algorithm>

#include "KRSkin.h"
#include "PlayBarSlider.h"
#include "SkinButton.h"

CDialogPlayBar::CDialogPlayBar(QWidget* parent)
    : QWidget(parent), m_slider(new CPlayBarSlider(this)), m_cutMark(new CSkinButton(this)), m_reset(new CSkinButton(this)) {
    setFocusPolicy(Qt::NoFocus);
    m_slider->setObjectName(QStringLiteral("1180"));
    m_cutMark->setObjectName(QStringLiteral("1181"));
    m_reset->setObjectName(QStringLiteral("1"));
    m_slider->setOrientation(Qt::Horizontal);
    m_slider->setRange(0, 100);
    m_slider->setTickInterval(5);
    m_slider->setPageStep(1);
    m_slider->SetThumbColors(KRRGB(205, 205, 205), KRRGB(175, 175, 175));
    for (CSkinButton* b : {m_cutMark, m_reset}) {
        b->SetStatePictures(3);
        b->setFixedSize(kButtonWidth, kButtonHeight);
    }
    m_reset->SetSkinImage(g_pBitmapWidget, &m_rcReset, false);
    m_reset->setFixedSize(kButtonWidth, kButtonHeight);
    m_reset->setToolTip(QStringLiteral("清除切割标记"));
    ShowState();
    connect(m_cutMark, &QAbstractButton::clicked, this, [this] { OnCutMark(); });
    connect(m_reset, &QAbstractButton::clicked, this, [this] { Reset(true); });
    Layout();
}

CDialogPlayBar::~CDialogPlayBar() { m_nState = 0; }

// Must run after each change of m_nState, since the button keeps no link to the state. The skin
// rectangles passed here are members of the bar, so they last as long as the button needs them.
void CDialogPlayBar::ShowState() {
    m_cutMark->SetSkinImage(g_pBitmapWidget, m_nState ? &m_rcMark1 : &m_rcMark0, false);
    m_cutMark->setFixedSize(kButtonWidth, kButtonHeight);
    m_cutMark->setToolTip(m_nState ? QStringLiteral("切割终点") : QStringLiteral("切割起点"));
    m_cutMark->update();
}

void CDialogPlayBar::Reset(bool keepPlace) {
    m_nState = 0;
    ShowState();
    m_slider->AddCutMark(false);
    if (keepPlace) {
        // A repaint and a notice at the same place; at the end the thumb
        // stays one step before it.
        const int v = m_slider->value();
        // setValue clamps to 0..100. From 40 the thumb goes to 41 and back to 40; from 100 the
        // first call changes nothing and the second gives 99.
        m_slider->setValue(v + 1);
        m_slider->setValue(m_slider->value() - 1);
    } else {
        m_slider->setValue(0);
    }
    m_slider->update();
}

void CDialogPlayBar::SetPosition(int value) {
    // Playback keeps reporting positions while the user drags; without this check they would pull
    // the thumb out of the user's hand.
    if (m_slider->IsButtonDown()) return;
    m_slider->setValue(value);
    m_slider->update();
}

int CDialogPlayBar::CloseMarks() { return m_slider->CloseCutMarks(); }

int CDialogPlayBar::PopRange(int* start, int* end) { return m_slider->PopCutRange(start, end); }

void CDialogPlayBar::OnCutMark() {
    // A refused mark must not toggle the state, or the button would offer an end for a range that
    // was never started.
    if (!m_slider->AddCutMark(true)) return;
    m_nState = m_nState ? 0 : 1;
    ShowState();
    Layout();
}

void CDialogPlayBar::Layout() {
    const int w = width(), h = height();
    // Centres the buttons vertically: a height of 40 gives y = (40 - 26) / 2 = 7, and a bar no
    // taller than a button gives 0.
    const int y = h <= kButtonHeight ? 0 : (h - kButtonHeight) / 2;
    m_cutMark->move(1, y);
    m_reset->move(w - kButtonWidth - 1, y);
    m_slider->setGeometry(68, 0, std::max(0, w - kButtonWidth - kButtonWidth - 3), h);
}

void CDialogPlayBar::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    Layout();
}

void CDialogPlayBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(30, 30, 30));
}

void CDialogPlayBar::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape || (e->key() == Qt::Key_F4 && (e->modifiers() & Qt::AltModifier))) {
        e->accept();
        return;
    }
    QWidget::keyPressEvent(e);
}

bool CDialogPlayBar::event(QEvent* e) {
    // Only the stage hides the bar.
    if (e->type() == QEvent::Close) {
        e->ignore();
        return true;
    }
    return QWidget::event(e);
}
