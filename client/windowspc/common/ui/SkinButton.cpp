/*
 * Draws a button from a skin picture and a caption, and handles hover, focus, check and link
 * behaviour on top of QAbstractButton. Setters store state and mostly request a repaint;
 * paintEvent then asks StateIndex which picture to cut out. Enter events set the hover flag, while
 * leaving, losing focus, being disabled or window deactivation clear it through EndHover. Clicks
 * reach OnClicked, which toggles the check or opens the URL. Attach drops the image and
 * SetSkinImage measures the current caption, so call Attach first, then set the text, then the
 * image.
 */
#include "SkinButton.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPen>
#include <QToolTip>

#include "WinUtility.h"

namespace {

// A picture in grey, its alpha kept: the disabled look of a picture that has
// no disabled one of its own.
QImage Greyed(const QImage& from, const QRect& part) {
    // ARGB32 stores one unpremultiplied QRgb per pixel, which the cast below relies on and which
    // keeps the grey value independent of alpha.
    QImage img = from.copy(part).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const int g = qGray(line[x]);
            line[x] = qRgba(g, g, g, qAlpha(line[x]));
        }
    }
    return img;
}

// How strong a faded picture or caption is drawn.
constexpr double kDisabledOpacity = 0.55;

}  // namespace

CSkinButton::CSkinButton(QWidget* parent) : QAbstractButton(parent) {
    // No background of its own: the dialog shows through.
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    // Using the signal lets mouse and keyboard clicks share one path. Connected in the
    // constructor, this slot runs ahead of directly connected ones added later, so they already
    // see the toggled GetCheck.
    connect(this, &QAbstractButton::clicked, this, &CSkinButton::OnClicked);
}

CSkinButton::~CSkinButton() = default;

void CSkinButton::Attach(unsigned style) {
    // Style 3 contains bit 2 and turns on check mode, while its type, 3, is not the default push
    // button.
    m_bCheckMode = (style & kCheckBoxBit) != 0;
    m_bDefault = (style & 0x0F) == kDefPushButton;
    SetSkinImage(nullptr, nullptr, false);
}

void CSkinButton::SetButtonStyle(unsigned style) {
    const unsigned type = style & 0x0F;
    // Other types leave the default flag as it was, and check mode is not changed here.
    if (type == 0 || type == kDefPushButton) m_bDefault = type == kDefPushButton;
    update();
}

QFont CSkinButton::CaptionFont(bool underline) {
    QFont font("Arial");
    font.setPointSizeF(8);
    font.setUnderline(underline);
    return font;
}

void CSkinButton::SetSkinImage(const QImage* image, const QRect* source, bool useTextRect) {
    m_pImage = image;
    m_pSource = source;
    m_bUseTextRect = useTextRect;
    int width = 0, height = 0;
    if (image && source) {
        width = source->width();
        height = source->height();
    }
    const QString caption = text();
    if (!caption.isEmpty()) {
        const QFontMetricsF fm(CaptionFont(false), this);
        // The caption is measured in the font paintEvent uses, word-wrapped within 1000 pixels,
        // and adds to the size even when a text rectangle is used.
        const QRectF box = fm.boundingRect(QRectF(0, 0, 1000, 60), Qt::AlignLeft | Qt::TextWordWrap, caption);
        // Adding 2.5 before the cut rounds to the nearest pixel and leaves two spare: a 40.2-wide
        // caption adds 42, so with a 20-pixel picture the button is 62 wide.
        width += static_cast<int>(box.width() + 2.5);
        const int textHeight = static_cast<int>(box.height() + 0.5);
        if (textHeight > height) height = textHeight;
    }
    resize(width, height);
    update();
}

void CSkinButton::SetStatePictures(int count) {
    m_nStatePictures = count < 4 ? 3 : 4;
    update();
}

void CSkinButton::SetTextRect(const QRectF* rect) {
    // Only the pointer is stored and no repaint is requested. The rectangle is read at paint time,
    // so it must stay valid until replaced.
    m_pTextRect = rect;
}

void CSkinButton::SetTextStyle(bool handCursor, std::uint32_t argb, bool underlineOnHover) {
    m_bHandCursor = handCursor;
    // The top byte is the opacity, so a colour given without it, such as 0x000000FF, draws an
    // invisible caption.
    m_textArgb = argb;
    m_bUnderlineOnHover = underlineOnHover;
    ApplyCursor();
    update();
}

void CSkinButton::SetURL(const char* url, std::uint32_t argb) {
    if (url && *url) {
        m_url = url;
        // Both branches overwrite the cursor, colour and underline, so a custom SetTextStyle has
        // to come after SetURL.
        SetTextStyle(true, argb, true);
    } else {
        m_url.clear();
        SetTextStyle(false, 0xFF000000u, false);
    }
}

void CSkinButton::ApplyCursor() {
    if (m_bHandCursor)
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
}

void CSkinButton::SetCheck(bool checked, bool redraw) {
    if (!m_bCheckMode) return;
    m_bChecked = checked;
    if (redraw) update();
}

void CSkinButton::SetCheckValue(int value) {
    // Unlike SetCheck, this stores the state outside check mode too, but StateIndex reports the
    // checked row only in check mode.
    m_bChecked = value == 1 || value == 2;
    update();
}

int CSkinButton::SetTooltipText(const char* text, bool activate) {
    if (!text) return 0;
    m_tip = QString::fromUtf8(text);
    ActivateTooltip(activate);
    return 1;
}

void CSkinButton::ActivateTooltip(bool activate) {
    // A null string means no tip was ever given. An empty text from SetTooltipText is not null and
    // still passes.
    if (m_tip.isNull()) return;
    m_bTipActive = activate;
    setToolTip(activate ? m_tip : QString());
}

void CSkinButton::ResetBackground() {
    update();
}

int CSkinButton::GetImageWidth() const {
    return m_pSource ? m_pSource->width() : width();
}

int CSkinButton::GetImageHeight() const {
    return m_pSource ? m_pSource->height() : height();
}

int CSkinButton::PictureWidth() const {
    // Zero without a picture, so the caption starts at the left edge, whereas GetImageWidth falls
    // back to the widget's width.
    return m_pImage && m_pSource ? m_pSource->width() : 0;
}

int CSkinButton::StateIndex(bool* checkedRow) const {
    if (checkedRow) *checkedRow = m_bCheckMode && m_bChecked;
    // The order sets the priority: disabled wins over pressed, and pressed over hovered. The
    // checked row is independent of it.
    if (!isEnabled()) return 3;
    if (isDown()) return 2;
    if (m_bHovered) return 1;
    return 0;
}

void CSkinButton::paintEvent(QPaintEvent*) {
    bool checkedRow = false;
    const int state = StateIndex(&checkedRow);
    QPainter p(this);
    if (m_pImage && m_pSource) {
        const QRect& s = *m_pSource;
        // With three pictures there is no column for state 3, so the normal picture is drawn grey
        // and faded instead.
        const bool faded = state == 3 && m_nStatePictures < 4;
        // States advance by one picture width and the checked row by one height: a 20 by 20 source
        // at (0, 0), pressed and checked, is cut from (40, 20).
        const QRect from(s.x() + s.width() * (faded ? 0 : state), s.y() + (checkedRow ? s.height() : 0), s.width(),
                         s.height());
        if (faded) {
            p.setOpacity(kDisabledOpacity);
            p.drawImage(QPoint(0, 0), Greyed(*m_pImage, from));
            p.setOpacity(1);
        } else {
            p.drawImage(QPoint(0, 0), *m_pImage, from);
        }
    }
    const QString caption = text();
    QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (!caption.isEmpty()) {
        p.setFont(CaptionFont(IsCaptionUnderlined()));
        p.setPen(QColor::fromRgba(m_textArgb));
        if (!isEnabled()) p.setOpacity(kDisabledOpacity);
        const int flags = Qt::AlignLeft | Qt::AlignVCenter;
        if (m_bUseTextRect) {
            // Without a caption box the picture's own area serves, which puts the caption over the
            // picture.
            const QRectF layout = m_pTextRect ? *m_pTextRect : QRectF(0, 0, PictureWidth(), height());
            box = p.boundingRect(layout, flags, caption);
            // The text is measured left-aligned and then centred by hand: 40 pixels of text in a
            // 100-pixel layout move 30 to the right.
            box.moveLeft(layout.left() + (layout.width() - box.width()) / 2);
            p.drawText(box, flags, caption);
        } else {
            const int pw = PictureWidth();
            box = p.boundingRect(QRectF(pw, 0, width() - pw, height()), flags, caption);
            p.drawText(box, flags, caption);
        }
        p.setOpacity(1);
        // From here on box is the focus frame: slightly larger than the text, but clipped to the
        // widget so that its edges stay visible.
        box = box.adjusted(-1.5, -0.5, 1.5, 0.5) & QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    }
    // The keyboard focus: a dotted frame round the caption, or round the
    // whole button without one.
    if (hasFocus()) {
        p.setPen(QPen(caption.isEmpty() || m_bUseTextRect ? QColor(Qt::white) : QColor::fromRgba(m_textArgb), 1,
                      Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRect(box);
    }
}

void CSkinButton::enterEvent(QEnterEvent* e) {
    QAbstractButton::enterEvent(e);
    // A drag that started elsewhere does not light the button up.
    if (QApplication::mouseButtons() != Qt::NoButton && !m_bHovered) return;
    if (!m_bHovered) {
        m_bHovered = true;
        update();
    }
}

void CSkinButton::EndHover() {
    // Focus loss can end the hover while the mouse is still over the button; it then lights up
    // again only at the next enter event.
    if (!m_bHovered) return;
    m_bHovered = false;
    update();
}

void CSkinButton::leaveEvent(QEvent* e) {
    QAbstractButton::leaveEvent(e);
    EndHover();
}

void CSkinButton::focusOutEvent(QFocusEvent* e) {
    QAbstractButton::focusOutEvent(e);
    EndHover();
}

void CSkinButton::changeEvent(QEvent* e) {
    QAbstractButton::changeEvent(e);
    // The event arrives after the change, so isEnabled() already gives the new state. Disabling
    // the parent gets here as well.
    if (e->type() == QEvent::EnabledChange && !isEnabled()) {
        // The focus goes on to the next tab item; the parent itself when
        // there is none.
        if (hasFocus() && parentWidget()) {
            QWidget* next = nextInFocusChain();
            if (next && next != this && next->isEnabled())
                next->setFocus(Qt::TabFocusReason);
            else
                parentWidget()->setFocus(Qt::OtherFocusReason);
        }
        EndHover();
    } else if (e->type() == QEvent::ActivationChange && !isActiveWindow()) {
        EndHover();
    }
}

bool CSkinButton::event(QEvent* e) {
    // Consuming the event keeps Qt from passing it on to the parent, whose own tooltip would
    // otherwise appear over this button.
    if (e->type() == QEvent::ToolTip && !m_bTipActive) return true;
    return QAbstractButton::event(e);
}

void CSkinButton::OnClicked() {
    setFocus(Qt::MouseFocusReason);
    // Check mode comes first, so a check box with a URL toggles and does not open it. The state
    // lives in m_bChecked, not in Qt's isChecked().
    if (m_bCheckMode) {
        m_bChecked = !m_bChecked;
        update();
    } else if (!m_url.empty()) {
        if (!OpenUrlWithShell(m_url.c_str())) QApplication::beep();
    }
}
