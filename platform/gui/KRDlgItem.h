#pragma once
// Control ids of a dialog's child windows, as dialog templates give them.

class QWidget;

namespace krgui {

// Gives `control` the id `id` within its dialog.
void SetDlgCtrlID(QWidget* control, int id);
// The control's id, 0 when it has none.
int GetDlgCtrlID(const QWidget* control);
// The first descendant of `dialog` with the id, nullptr when none.
QWidget* GetDlgItem(const QWidget* dialog, int id);

}  // namespace krgui
