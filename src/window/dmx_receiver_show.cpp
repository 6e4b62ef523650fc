// TDmxReceiver::ShowFrame, the receiver's one step on the window, in a unit
// of its own: the headless program links the receiver without the window.
#include <QLineEdit>
#include <QString>

#include "form.h"
#include "dmx_receiver.h"
#include "string_grid.h"

namespace {

void setTextIfChanged(QLineEdit* edit, const QString& text)
{
    if (edit->text() != text) edit->setText(text);
}

}  // namespace

void TDmxReceiver::ShowFrame()
{
    setTextIfChanged(Form1->Edit1, QString::number(startCodeCopy));
    setTextIfChanged(Form1->Edit3, QString::number(frameLength));
    StringGridModel* grid = Form1->StringGrid->cells();
    grid->beginUpdate();
    for (int row = 1; row <= 32; ++row)
        for (int column = 1; column <= 16; ++column)
            grid->setCellNumber(column, row, slotData[(row - 1) * 16 + (column - 1)]);
    grid->endUpdate();
}
