#pragma once
// A room member dragged between the stage's windows.

#include <QString>

#include "DragDropManager.h"

struct MemberRecord;

// A room member: its nickname (the uid without one), drawn three pixels
// lower, cut with an ellipsis. Only what it shows is kept of the record.
class CDragDropMember : public CDragDropData {
public:
    static constexpr int kMaxWidth = 64;
    explicit CDragDropMember(const MemberRecord& member);
    QSize GetDragImageSize(const QFont& font) const override;
    void DrawDragImage(QPainter& p, const QRect& area, const QFont& font, QColor colour) const override;
    const QString& Text() const { return m_text; }
    unsigned Uid() const { return m_uid; }

private:
    QString m_text;
    unsigned m_uid;
};
