// A real main window over a virtual DMX interface, for tests that drive it.
#pragma once

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "kvn_send_thread.h"
#include "form.h"
#include "datagram_capture.h"
#include "dmx_receiver.h"
#include "private_network.h"  // window tests start the sender, which broadcasts
#include "string_grid.h"
#include "virtual_dmx.h"

using d2xx::VirtualDmxInterface;

struct MessageSeen {
    QString text;
    QString caption;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QString detail;  // behind "Show Details..."
};

// Clicks `button`; answers with OK any message box the click raises and
// returns what it said (empty text when there was none).
inline MessageSeen clickAnsweringMessages(QPushButton* button)
{
    MessageSeen seen;
    QTimer answer;
    answer.setInterval(10);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen = {box->text(), box->windowTitle(), box->icon(), box->standardButtons(), box->detailedText()};
            box->button(QMessageBox::Ok)->click();
        }
    });
    answer.start();
    QTest::mouseClick(button, Qt::LeftButton);
    answer.stop();
    return seen;
}

// The window as the program makes it, over a virtual DMX interface that is
// the only one listed.
class WindowFixture {
public:
    std::shared_ptr<VirtualDmxInterface> line;
    std::unique_ptr<TForm1> form;

    WindowFixture() = default;
    explicit WindowFixture(std::shared_ptr<VirtualDmxInterface> withLine, BridgeOptions options = {})
    {
        open(std::move(withLine), std::move(options));
    }
    ~WindowFixture() { close(); }
    WindowFixture(const WindowFixture&) = delete;
    WindowFixture& operator=(const WindowFixture&) = delete;

    // A window over `line` (none: no interface at all), its bridge made
    // from `options` (as the command line gives them).
    void open(std::shared_ptr<VirtualDmxInterface> withLine, BridgeOptions options = {})
    {
        line = std::move(withLine);
        d2xx::unregisterAllBackends();
        if (line) d2xx::registerBackend(line->backend());
        form = std::make_unique<TForm1>(std::move(options));
        Form1 = form.get();
        form->show();
    }

    void close()
    {
        if (form) form->close();
        form.reset();
        Form1 = nullptr;
        d2xx::unregisterAllBackends();
        line.reset();
    }

    // Clicks Button2; returns the text of the message box it raised (which
    // is answered with OK), or an empty string when there was none.
    QString click()
    {
        const MessageSeen seen = clickAnsweringMessages(form->Button2);
        lastMessageCaption = seen.caption;
        lastMessageIcon = seen.icon;
        lastMessageButtons = seen.buttons;
        lastMessageDetail = seen.detail;
        return seen.text;
    }

    // Types the universe, then clicks Connect.
    QString connectWithUniverse(const QString& universe)
    {
        form->Edit2->setText(universe);
        return click();
    }

    QString cell(int column, int row) const { return form->StringGrid->Cells(column, row); }
    TDmxReceiver* receiver() const { return form->bridge().currentReceiver().get(); }

    QString lastMessageCaption;
    QMessageBox::Icon lastMessageIcon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons lastMessageButtons;
    QString lastMessageDetail;
};

inline std::shared_ptr<VirtualDmxInterface> steppedLine(int slots = 512)
{
    return VirtualDmxInterface::create(VirtualDmxInterface::Mode::Stepped, slots);
}

inline std::shared_ptr<VirtualDmxInterface> realTimeLine(int slots = 512)
{
    return VirtualDmxInterface::create(VirtualDmxInterface::Mode::RealTime, slots);
}

// The next datagram, while the UI thread keeps handling events (the sender
// reads the universe and the receiver shows its frames through it).
inline std::optional<ReceivedDatagram> nextDatagram(DatagramCapture& capture,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    return capture.receive(timeout, [] { QCoreApplication::processEvents(); });
}
