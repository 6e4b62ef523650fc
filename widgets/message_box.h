// The program's modal error message: caption "Error", one OK button, no icon;
// `detail`, when given, behind the box's "Show Details..." button (the
// reason, for whoever wants it, below the program's own short text).
#pragma once

#include <QString>

class QWidget;

void showErrorMessage(QWidget* parent, const QString& text, const QString& detail = {});
