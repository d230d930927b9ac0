/*
 * Stores control ids as a dynamic property on the widgets themselves, so a lookup searches the
 * dialog's descendants.
 */
#include "KRDlgItem.h"

#include <QVariant>
#include <QWidget>

namespace krgui {

namespace {
const char* const kIdProperty = "krDlgCtrlId";
}

void SetDlgCtrlID(QWidget* control, int id) {
    if (control) control->setProperty(kIdProperty, id);
}

int GetDlgCtrlID(const QWidget* control) {
    return control ? control->property(kIdProperty).toInt() : 0;
}

QWidget* GetDlgItem(const QWidget* dialog, int id) {
    // A widget without an id reads as 0, so 0 would match an unnumbered one.
    if (!dialog || id == 0) return nullptr;
    for (QWidget* w : dialog->findChildren<QWidget*>())
        if (GetDlgCtrlID(w) == id) return w;
    return nullptr;
}

}  // namespace krgui
