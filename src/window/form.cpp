/*
 * Builds the window's fixed layout and ties its one button to the bridge. A click opens the
 * interface, starts the receiver and the sender and then publishes them to the web view; the next
 * click withdraws them first and then stops them. The close event and the destructor both end in
 * stopAndJoinAll, which does its work once, so the workers are joined before the controls they use
 * are destroyed.
 */
#include "form.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>

#include <cstdio>

#include "dmx_receiver.h"
#include "headless_status.h"
#include "kvn_send_thread.h"
#include "message_box.h"
#include "str_to_int.h"
#include "string_grid.h"

// ShowFrame reaches the fields and the grid through this pointer, so it must be set before a frame
// is shown; runProgram sets it and the destructor clears it.
TForm1* Form1 = nullptr;

namespace {

template <typename Widget>
Widget* place(Widget* widget, const char* name, int left, int top, int width, int height)
{
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

// The label must already have its text, since that becomes the field's accessible name.
QLineEdit* labelledEdit(QWidget* parent, const char* name, QLabel* label, int left, int top, int width, int height)
{
    auto* edit = place(new QLineEdit(parent), name, left, top, width, height);
    edit->setAccessibleName(label->text());
    label->setBuddy(edit);
    return edit;
}

}  // namespace

TForm1::TForm1(BridgeOptions options, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("QUINTAR VELNORA to KVN (DMX over Ethernet) V1.1"));
    move(284, 141);
    setFixedSize(432, 421);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);

    Button2 = place(new QPushButton(QStringLiteral("Connect"), this), "Button2", 16, 8, 75, 25);
    GroupBox2 = place(new QGroupBox(QStringLiteral("Receive DMX"), this), "GroupBox2", 16, 40, 401, 257);
    Label2 = place(new QLabel(QStringLiteral("Start Code"), GroupBox2), "Label2", 8, 16, 50, 13);
    Edit1 = labelledEdit(GroupBox2, "Edit1", Label2, 72, 16, 105, 21);
    Label4 = place(new QLabel(QStringLiteral("Frame Size:"), GroupBox2), "Label4", 200, 24, 55, 13);
    Edit3 = labelledEdit(GroupBox2, "Edit3", Label4, 264, 16, 65, 21);
    StringGrid = place(new TStringGrid(17, 33, GroupBox2), "StringGrid", 2, 48, 397, 207);
    Label1 = place(new QLabel(QStringLiteral("KVN Universe"), this), "Label1", 24, 328, 66, 13);
    Edit2 = labelledEdit(this, "Edit2", Label1, 96, 328, 65, 21);
    Edit2->setText(QStringLiteral("0"));
    StatusBar1 = place(new QStatusBar(this), "StatusBar1", 0, 402, 432, 19);
    StatusBar1->setSizeGripEnabled(false);

    setTabOrder(Button2, Edit1);
    setTabOrder(Edit1, StringGrid);
    setTabOrder(StringGrid, Edit3);
    setTabOrder(Edit3, Edit2);

    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(Button2); });
    connected = false;
    receiving = false;
    // Made after the controls, as the bridge is given this window as its front and the universe
    // comes from Edit2. The options are moved away here, so the selection's name is then asked of
    // the bridge.
    bridge_ = std::make_unique<Bridge>(std::move(options), *this);
    webSource.setSelection(bridge_->options().selection.name());
}

TForm1::~TForm1()
{
    stopAndJoinAll();
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A window can be shown more than once; the grid is set to zeros on the first show only.
    if (shownOnce_) return;
    shownOnce_ = true;
    FormShow(this);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    FormClose(this);
    event->accept();
}

void TForm1::FormShow(QObject*)
{
    StringGridModel* grid = StringGrid->cells();
    grid->beginUpdate();
    for (int row = 1; row <= 32; ++row)
        for (int column = 1; column <= 16; ++column) grid->setCell(column, row, QStringLiteral("0"));
    for (int column = 1; column <= 16; ++column) grid->setCell(column, 0, QString::number(column));
    // Row headings count from 0 in steps of 16: row 3 is headed 32, and its column 5 holds
    // slotData[36] once ShowFrame fills the grid.
    for (int row = 1; row <= 32; ++row) grid->setCell(0, row, QString::number((row - 1) * 16));
    grid->endUpdate();
}

void TForm1::FormClose(QObject*)
{
    // receiving turns true at the first connection and stays so; the test skips a window that
    // never connected, whose two pointers are still null. After a Disconnect the workers are
    // simply asked again.
    if (receiving) {
        receiver->Terminate();
        sender->Terminate();
    }
    // Beyond the stop requests: release the interface and let every worker
    // end before the window goes, so the program exits cleanly.
    stopAndJoinAll();
}

std::string TForm1::universeText() { return Edit2->text().toStdString(); }

void TForm1::showFrame(TDmxReceiver& frameReceiver) { frameReceiver.ShowFrame(); }

void TForm1::Button2Click(QObject*)
{
    if (!connected)
        Connect();
    else
        Disconnect();
}

void TForm1::Connect()
{
    const DmxLinkOpen link = bridge_->open();
    deviceHandle = link.handle;  // after a refused line state, the value of a closed handle
    switch (link.outcome) {
    case DmxLinkOpen::Outcome::NoDevice:
        std::fprintf(stderr, "dmx2kvn: cannot open a DMX interface: %s\n", link.why.c_str());
        showErrorMessage(this, QStringLiteral("No device"), QString::fromStdString(link.why));
        return;
    case DmxLinkOpen::Outcome::LineStateRefused:
        showErrorMessage(this, QStringLiteral("Set baud rate error"));
        return;
    case DmxLinkOpen::Outcome::Opened:
        break;
    }

    // This wait holds the UI thread for one second, so a further click is handled only once
    // connected is true.
    QThread::msleep(1000);
    connected = true;
    Button2->setText(QStringLiteral("Disconnect"));
    startReceiver();
    startSender();
    // Published last, when the sender exists; universe text that is no number counts as 0.
    webSource.publish({bridge_.get(), sender, bridge_->outputs(), deviceHandle, link.description,
                       universeOnWire(StrToInt(universeText()).value_or(0))});
}

void TForm1::startReceiver()
{
    receiver = bridge_->startReceiver();
    receiving = true;
}

void TForm1::startSender() { sender = bridge_->startSender(); }

void TForm1::Disconnect()
{
    Button2->setText(QStringLiteral("Connect"));
    connected = false;
    // Withdrawn before the workers are told to end, so no snapshot starts reading a connection
    // that is stopping.
    webSource.withdraw();
    receiver->Terminate();
    sender->Terminate();
    // The outputs' streams end and the interface is closed.
    bridge_->stop();
}

void TForm1::stopAndJoinAll()
{
    // Closing the window and then destroying it both come here; the second call returns at once.
    if (closed_) return;
    closed_ = true;
    webSource.withdraw();
    connected = false;
    bridge_->stopAndJoinAll();
}
