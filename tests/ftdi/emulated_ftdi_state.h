// The insides of an emulated FT232R (EmulatedFtdi::State), shared by the
// files that each do one job of the emulation; tests include emulated_ftdi.h
// only. One mutex guards all of it: umockdev's thread answers the ioctls,
// the chip thread forms packets, the test calls the chip, each with the
// chip locked.
//
//  * emulated_chip.cpp: the chip as the host sees it through usbdevfs: its
//    descriptors and vendor requests, its line settings, the bulk-IN packets
//    its thread forms from scripted packets or the DMX line, the Pro widget
//    behind it, and what the host writes on bulk OUT.
//  * emulated_bus.cpp: the bus: the Testbed, addresses, hubs, where a chip
//    sits, and the sysfs text of chips and hubs.
//  * emulated_plug.cpp: a chip on its bus port: plugging in and pulling
//    out, the kernel driver bound to interface 0 (claims, detaching,
//    re-attaching) and the serial port it shows.
//  * emulated_faults.cpp: control requests the chip refuses or leaves
//    unanswered, and bulk-OUT writes held in flight.
//  * emulated_ftdi.cpp: the umockdev and usbdevfs plumbing: URBs, the ioctl
//    dispatch, reaping and discarding, the FIFO that stands in for the
//    device node, clients coming and going, and the chip's lifetime.
#pragma once

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulated_ftdi.h"

namespace ftdiemu {

namespace detail {

// A URB in flight. Its IoctlData are written only on umockdev's thread, at
// REAP time, from `payload` and `status` (which the chip thread fills): until
// the SUBMIT has been answered, umockdev may still be copying them out.
struct Urb {
    UMockdevIoctlClient* client = nullptr;
    UMockdevIoctlData* urb = nullptr;     // our reference
    UMockdevIoctlData* buffer = nullptr;  // our reference
    std::size_t length = 0;               // of the data stage
    std::size_t offset = 0;               // 8 for control URBs (the setup packet)
    std::vector<std::uint8_t> payload;
    int status = 0;
    bool discarded = false;  // a held write the host unlinked (holdWrites)
    usbdevfs_urb* raw() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

void releaseUrb(Urb& u);  // drops our references (emulated_ftdi.cpp)

// The chip's descriptors: device, then configuration 1 with its interface
// and two endpoints (emulated_chip.cpp).
std::vector<std::uint8_t> descriptors(const ChipIdentity& id);

// Where the chip sits, and its sysfs text (emulated_bus.cpp).
std::string location(const ChipIdentity& id);     // 1-1.4
std::string syspath(const ChipIdentity& id);      // /devices/.../usb1/1-1.4
std::string nodeName(int bus, int address);       // bus/usb/BBB/DDD
std::string deviceText(const ChipIdentity& id, int address);  // for umockdev_testbed_add_from_string

}  // namespace detail

struct EmulatedFtdi::State {
    using Urb = detail::Urb;

    Testbed& testbed;
    ChipIdentity id;
    UMockdevIoctlBase* handler = nullptr;

    mutable std::mutex mutex;
    std::condition_variable changed;

    // --- On the port (emulated_plug.cpp): plug-in state.
    bool plugged = false;
    bool inTestbed = false;  // its sysfs device and node exist (also while cut off)
    bool cutOffAtNextWrite = false;
    int generation = 0;
    int address = 0;
    std::string currentNode;  // bus/usb/BBB/DDD

    // --- The plumbing (emulated_ftdi.cpp): the device nodes and their clients.
    std::vector<int> pipes;  // the FIFOs standing in for device nodes (all plug-ins)
    bool awake = true;
    struct Client {
        int generation = 0;
        std::deque<Urb> completed;
    };
    std::map<UMockdevIoctlClient*, Client> clients;
    std::vector<std::string> ioctls;
    std::uint64_t ioctlCount = 0;  // every ioctl on any of this chip's nodes

    // --- On the port (emulated_plug.cpp): interface 0 and its kernel driver.
    UMockdevIoctlClient* claimedBy = nullptr;
    bool busyElsewhere = false;
    bool kernelDriverBound = true;

    // --- The chip (emulated_chip.cpp): device registers (the latency timer
    // is the receive side's).
    bool dtr = false;
    bool rts = false;
    std::uint16_t baudValue = 0x4138;  // 9600
    std::uint16_t baudIndex = 0;
    std::uint16_t lineProperties = 8;
    std::uint16_t flowControl = 0;
    std::uint64_t bytesWritten = 0;
    std::optional<ProWidgetSide> widget;  // a Pro widget behind the chip
    std::vector<ControlRequest> requests;

    // --- The chip: bulk IN.
    std::deque<Urb> pendingIn;
    ChipPackets chip;  // the receive buffer and the packets it forms
    std::deque<std::pair<Clock::time_point, Packet>> script;
    Clock::time_point lastScriptDue{};
    Clock::time_point stalledUntil{};
    std::uint64_t packetsSent = 0;

    // --- The chip: the DMX line.
    std::optional<DmxLineGenerator> line;
    std::uint64_t lineBreaksBefore = 0;  // of the line last stopped

    // --- Faults (emulated_faults.cpp): control requests that fail
    // (failControlRequests).
    std::optional<ControlFault> controlFault;
    std::function<bool(const ControlRequest&)> controlFaultFrom;
    bool controlFaultStarted = false;
    std::vector<ControlRequest> faultedRequests;
    std::deque<Urb> unansweredControl;

    // --- Faults: bulk-OUT writes kept in flight (holdWrites).
    bool holdWrites = false;
    std::deque<Urb> heldWrites;

    std::thread thread;
    bool running = true;

    State(Testbed& t, ChipIdentity identity) : testbed(t), id(std::move(identity)) {}

    // --- The plumbing (emulated_ftdi.cpp). Mutex held unless said.
    // Poll wake-ups: libusb waits for POLLOUT on the device node; the node
    // is a FIFO kept full while no URB is ready to be reaped.
    void wake();
    void sleepIfIdle();
    void complete(Urb urb, int status);  // ready to be reaped by its client
    static gboolean finish(UMockdevIoctlClient* client, long result, int error);
    gboolean handleIoctl(UMockdevIoctlClient* client);  // mutex not held
    void handleControl(Urb& urb);
    void clientGone(UMockdevIoctlClient* client);  // mutex not held
    // Makes the device node a FIFO and attaches the ioctl handler to it;
    // returns the FIFO's descriptor. Mutex not held.
    int makeNode(const std::string& node);
    void adoptNode(int fd);  // the plug-in's FIFO joins the poll wake-ups
    void failUrbsInFlight();  // every URB in flight fails with ENODEV

    // --- The chip (emulated_chip.cpp). Mutex held.
    void answerControl(Urb& urb, const ControlRequest& r);
    void deliver(Clock::time_point now);
    void advance(Clock::time_point now);
    Clock::time_point nextWake(Clock::time_point now);
    void run();  // the chip thread; mutex not held
    bool widgetLinkSet() const;
    void hostWrote(const std::uint8_t* data, std::size_t count);
    void scriptPackets(const std::vector<Packet>& packets);
    void powerUp();  // registers, widget and receive side as at power-up

    // --- On the port (emulated_plug.cpp).
    void plugIn();   // mutex not held
    void cutOff();   // mutex held
    void pullOut();  // mutex not held
    void releaseClaimOfClosedClient();  // mutex held
    // The interface and kernel-driver ioctls; mutex held.
    gboolean claimInterface(UMockdevIoctlClient* client, gulong request, UMockdevIoctlData* arg, bool stale);
    gboolean releaseInterface(UMockdevIoctlClient* client, bool stale);
    gboolean driverIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool stale);
    gboolean getDriver(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool stale);

    // --- Faults (emulated_faults.cpp). Mutex held.
    // True when the fault took the control request (refused or left
    // unanswered); it is then recorded as faulted.
    bool meetsControlFault(Urb& urb, const ControlRequest& r);
    bool holdWrite(const Urb& urb);  // true when writes are held: kept in flight
    bool completeHeldWrite();
    // The host unlinks a URB the faults keep: true when it was one of them.
    bool discardHeldWrite(UMockdevIoctlClient* client, gulong address);
    bool discardUnansweredControl(UMockdevIoctlClient* client, gulong address);
};

}  // namespace ftdiemu
