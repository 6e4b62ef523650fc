// Shared pieces of the broadcast tests, beside the private-network guard and
// the datagram listener of tests/support: the real window over a virtual DMX
// interface, and waiting for datagrams while the UI thread keeps handling
// events (the sender reads the universe and the receiver shows its frames
// through it).
#pragma once

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>

#include "Main.h"
#include "datagram_capture.h"
#include "private_network.h"
#include "virtual_dmx.h"

// The window, as the program makes it, over a virtual DMX interface that is
// the only one listed.
class WindowRig {
public:
    explicit WindowRig(d2xx::VirtualDmxInterface::Mode mode)
    {
        d2xx::unregisterAllBackends();
        line = d2xx::VirtualDmxInterface::create(mode, 512);
        d2xx::registerBackend(line->backend());
        window = std::make_unique<TForm1>();
        Form1 = window.get();
        window->show();
    }
    ~WindowRig()
    {
        window.reset();
        Form1 = nullptr;
        d2xx::unregisterAllBackends();
    }

    void clickButton() { QTest::mouseClick(window->Button2, Qt::LeftButton); }
    void connectWithUniverse(const QString& universe)
    {
        window->Edit2->setText(universe);
        clickButton();
    }

    std::shared_ptr<d2xx::VirtualDmxInterface> line;
    std::unique_ptr<TForm1> window;
};

inline std::optional<ReceivedDatagram> nextDatagram(DatagramCapture& capture,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    return capture.receive(timeout, [] { QCoreApplication::processEvents(); });
}
