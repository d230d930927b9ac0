/*
 * Gives a dragged room member its label and draws it, with GetDragImageSize and DrawDragImage
 * agreeing on font and vertical offset.
 */
#include "DragDropMember.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

#include "RoomMember.h"

CDragDropMember::CDragDropMember(const MemberRecord& member)
    : m_text(member.pszNickName.empty() ? QString::number(member.sceneGuest.unUid)
                                        : QString::fromStdString(member.pszNickName)),
      m_uid(member.sceneGuest.unUid) {}

QSize CDragDropMember::GetDragImageSize(const QFont& font) const {
    const QFontMetrics fm(font);
    // The extra 3 makes room for the downward shift in DrawDragImage.
    return QSize(std::min(fm.horizontalAdvance(m_text), kMaxWidth), fm.height() + 3);
}

void CDragDropMember::DrawDragImage(QPainter& p, const QRect& area, const QFont& font, QColor colour) const {
    p.setFont(font);
    p.setPen(colour);
    // Names wider than kMaxWidth were given a narrower image, so they are shortened here.
    const QString shown = QFontMetrics(font).elidedText(m_text, Qt::ElideRight, area.width());
    p.drawText(area.adjusted(0, 3, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
}
