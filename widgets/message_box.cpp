/*
 * Runs the box from the stack, holding the caller in a nested event loop until it closes.
 */
#include "message_box.h"

#include <QMessageBox>

void showErrorMessage(QWidget* parent, const QString& text, const QString& detail)
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Error"), text, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("ErrorMessage"));
    if (!detail.isEmpty()) box.setDetailedText(detail);
    box.exec();
}
