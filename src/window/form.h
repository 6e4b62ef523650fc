// TForm1: the main window, its controls, and the link to the DMX interface:
// one bridge (bridge.h), made from the options the window program was
// started with, which the window's Connect opens and starts and its
// Disconnect stops.
#pragma once

#include <QWidget>

#include <memory>

#include "bridge.h"
#include "d2xx.h"
#include "web_source.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
class TStringGrid;
class TDmxReceiver;
class KVNSendThread;

// The window is its bridge's front (bridge.h): the universe is the text of
// its KVN Universe field, and a frame is shown by the receiver's ShowFrame
// writing its Start Code, Frame Size and grid.
class TForm1 : public QWidget, public BridgeFront {
    Q_OBJECT

public:
    explicit TForm1(BridgeOptions options = {}, QWidget* parent = nullptr);
    ~TForm1() override;

    QPushButton* Button2;
    QGroupBox* GroupBox2;
    QLabel* Label2;
    QLineEdit* Edit1;
    QLabel* Label4;
    QLineEdit* Edit3;
    TStringGrid* StringGrid;
    QLabel* Label1;
    QLineEdit* Edit2;
    QStatusBar* StatusBar1;

    bool connected = false;
    bool receiving = false;
    d2xx::Handle deviceHandle = d2xx::INVALID_HANDLE_VALUE;
    std::shared_ptr<TDmxReceiver> receiver;
    std::shared_ptr<KVNSendThread> sender;
    // What the web view reads (--web): this connection, published at
    // Connect and withdrawn at Disconnect; snapshot() from any thread.
    WebSource webSource;

    void FormShow(QObject* Sender);
    void FormClose(QObject* Sender);
    void Button2Click(QObject* Sender);

    // BridgeFront: Edit2's text; the receiver's ShowFrame.
    std::string universeText() override;
    void showFrame(TDmxReceiver& frameReceiver) override;

    // The window's one connection: its selection, handle, workers, socket
    // and outputs.
    Bridge& bridge() { return *bridge_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void Connect();
    void Disconnect();
    void startReceiver();
    void startSender();
    void stopAndJoinAll();

    // Made last and destroyed first: its workers use the window until they
    // are joined.
    std::unique_ptr<Bridge> bridge_;
    bool shownOnce_ = false;
    bool closed_ = false;
};

extern TForm1* Form1;
