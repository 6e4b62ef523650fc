// TForm1: the main window, its controls, and the link to the DMX interface.
#pragma once

#include <QWidget>

#include <memory>
#include <mutex>
#include <vector>

#include "d2xx.h"
#include "dmx_link.h"
#include "standard_outputs.h"
#include "web_source.h"
#include "worker_host.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
class TStringGrid;
class TDmxReceiver;
class KVNSendThread;
class TThread;
class UdpBroadcastSocket;

// The window is the workers' host (worker_host.h): it becomes Host when it is
// made, and stops being it when it goes.
class TForm1 : public QWidget, public WorkerHost {
    Q_OBJECT
    // Guards `receiver` for the sender's thread. Declared before the thread
    // pointers so that it is destroyed after them.
    mutable std::mutex receiverMutex_;

public:
    explicit TForm1(QWidget* parent = nullptr);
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
    std::unique_ptr<UdpBroadcastSocket> SendWSocket;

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

    // WorkerHost: Edit2's text; the receiver of the latest connection (for
    // the sender's thread); SendWSocket; the receiver's ShowFrame.
    std::string universeText() override;
    std::shared_ptr<TDmxReceiver> currentReceiver() const override;
    UdpBroadcastSocket& broadcastSocket() override;
    void showFrame(TDmxReceiver& frameReceiver) override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void Connect();
    void Disconnect();
    void startReceiver();
    void startSender();
    void retire(std::shared_ptr<TThread> thread);
    void stopAndJoinAll();

    std::vector<std::shared_ptr<TThread>> retired_;
    StandardOutputs outputs_;  // sACN and Art-Net, when chosen: this connection's
    bool shownOnce_ = false;
    bool closed_ = false;
};

extern TForm1* Form1;
