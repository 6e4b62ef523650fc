// The program's modal error message: caption "Error", one OK button, no icon.
#pragma once

class QString;
class QWidget;

void showErrorMessage(QWidget* parent, const QString& text);
