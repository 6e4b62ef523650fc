// The choice of one interface, at Connect and at every recovery: the
// selection (d2xx::Selection, or without one the default rule) names the
// interface; a selector that names nothing yet is waited for; a handle whose
// interface goes away takes, after the backend's grace, the one the
// selection names then, and never touches another.
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "d2xx.h"
#include "selection.h"

using namespace std::chrono_literals;

namespace {

// Lists the descriptions it is given and opens nothing.
class ListingOnly : public d2xx::Backend {
public:
    explicit ListingOnly(std::vector<std::string> descriptions) : descriptions_(std::move(descriptions)) {}
    std::vector<std::string> descriptions() override { return descriptions_; }
    std::unique_ptr<d2xx::Device> open(const std::string& description, std::string& why) override
    {
        opened.push_back(description);
        why = "listing only";
        return nullptr;
    }
    std::vector<std::string> opened;

private:
    std::vector<std::string> descriptions_;
};

// A dongle in a socket: what the backend lists.
struct Dongle {
    std::string serial;
    std::string busPath;
};

class FakeDevice : public d2xx::Device {
public:
    bool getCommState(d2xx::DCB& dcb) override { return live() && (dcb = dcb_, true); }
    bool setCommState(const d2xx::DCB& dcb) override { return live() && (dcb_ = dcb, true); }
    bool purgeComm(std::uint32_t) override { return live(); }
    bool escapeCommFunction(std::uint32_t) override { return live(); }
    bool setCommTimeouts(const d2xx::COMMTIMEOUTS&) override { return live(); }
    bool setCommMask(std::uint32_t mask) override { return live() && (mask_ = mask, true); }
    bool waitCommEvent(std::uint32_t&) override { return false; }
    bool clearCommError(std::uint32_t& errors, d2xx::COMSTAT*) override { return live() && (errors = 0, true); }
    d2xx::Status getQueueStatus(std::uint32_t& count) override { return (count = 0, d2xx::OK); }
    bool readFile(void*, std::uint32_t, std::uint32_t& read) override { return (read = 0, live()); }
    void close() override { closed = true; }
    bool gone() const override { return unplugged.load() && !closed.load(); }
    bool live() const { return !unplugged.load() && !closed.load(); }

    std::atomic<bool> unplugged{false};
    std::atomic<bool> closed{false};
    std::uint32_t mask_ = 0;
    d2xx::DCB dcb_{};
};

// Dongles that can be plugged, unplugged and swapped; logs every open as
// "serial@path". No fast path of its own: a dongle back is the
// supervisor's to take.
class Sockets : public d2xx::Backend {
public:
    std::vector<std::string> descriptions() override
    {
        std::vector<std::string> names;
        for (const auto& info : interfaces()) names.push_back(info.description);
        return names;
    }
    std::unique_ptr<d2xx::Device> open(const std::string&, std::string& why) override
    {
        why = "by interface only";
        return nullptr;
    }
    std::vector<d2xx::InterfaceInfo> interfaces() override
    {
        std::lock_guard lock(mutex_);
        std::vector<d2xx::InterfaceInfo> list;
        for (const auto& d : plugged_) {
            d2xx::InterfaceInfo info;
            info.description = "DMX dongle";
            info.serial = d.serial;
            info.busPath = d.busPath;
            list.push_back(info);
        }
        // In bus and port order, as a USB listing is.
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.busPath < b.busPath; });
        return list;
    }
    std::unique_ptr<d2xx::Device> openInterface(const d2xx::InterfaceInfo& info, std::string& why) override
    {
        std::lock_guard lock(mutex_);
        const bool there = std::any_of(plugged_.begin(), plugged_.end(), [&](const Dongle& d) {
            return d.serial == info.serial && d.busPath == info.busPath;
        });
        if (!there) {
            why = "gone";
            return nullptr;
        }
        opens_.push_back(info.serial + "@" + info.busPath);
        auto device = std::make_unique<FakeDevice>();
        devices_.push_back({info.busPath, device.get()});
        return device;
    }

    void plug(const Dongle& d)
    {
        std::lock_guard lock(mutex_);
        plugged_.push_back(d);
    }
    void unplug(const std::string& busPath)
    {
        std::lock_guard lock(mutex_);
        std::erase_if(plugged_, [&](const Dongle& d) { return d.busPath == busPath; });
        for (auto& [path, device] : devices_)
            if (path == busPath) device->unplugged = true;
    }
    std::vector<std::string> opens() const
    {
        std::lock_guard lock(mutex_);
        return opens_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Dongle> plugged_;
    std::vector<std::string> opens_;
    // Devices stay alive while their handle is open (the test closes it).
    std::vector<std::pair<std::string, FakeDevice*>> devices_;
};

// A backend of ports that must never be taken without being named.
class NamedOnly : public ListingOnly {
public:
    using ListingOnly::ListingOnly;
    bool takenWithoutSelection() const override { return false; }
};

std::string device(std::uint32_t index, const d2xx::Selection& selection = {})
{
    char description[d2xx::DESCRIPTION_SIZE] = {};
    d2xx::listDevices(selection, index, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION);
    return description;
}

d2xx::Handle open(const char* name, const d2xx::Selection& selection = {},
                  std::uint32_t access = d2xx::GENERIC_READ | d2xx::GENERIC_WRITE)
{
    return d2xx::createFile(selection, name, access, 0, nullptr, d2xx::OPEN_EXISTING, d2xx::OPEN_BY_DESCRIPTION,
                            nullptr);
}

d2xx::Handle openDeviceZero(const d2xx::Selection& selection = {})
{
    return open(device(0, selection).c_str(), selection);
}

d2xx::Selection selected(const std::string& selector)
{
    std::string error;
    auto selection = d2xx::Selection::parse(selector, error);
    if (!selection) qFatal("%s: %s", selector.c_str(), error.c_str());
    return *selection;
}

}  // namespace

class DeviceChoiceTest : public QObject {
    Q_OBJECT
    std::shared_ptr<ListingOnly> first, second;

private Q_SLOTS:
    void init()
    {
        d2xx::unregisterAllBackends();
        first = std::make_shared<ListingOnly>(std::vector<std::string>{"USB-DMX Pro", "Twin DMX"});
        second = std::make_shared<ListingOnly>(std::vector<std::string>{"Twin DMX", "Stage box"});
        d2xx::registerBackend(first);
        d2xx::registerBackend(second);
    }
    void cleanup() { d2xx::unregisterAllBackends(); }

    void listsEveryInterfaceInOrder()
    {
        std::vector<std::string> listed;
        for (const auto& i : d2xx::listInterfaces()) listed.push_back(i.description);
        QCOMPARE(listed, (std::vector<std::string>{"USB-DMX Pro", "Twin DMX", "Twin DMX", "Stage box"}));
    }

    void refusesOnlyMalformedSelectors_data()
    {
        QTest::addColumn<QString>("selector");
        QTest::addColumn<QString>("errorHas");
        QTest::newRow("empty") << "" << "empty";
        QTest::newRow("bad path") << "path:1-x" << "not a USB bus path";
        QTest::newRow("relative tty") << "tty:ttyUSB0" << "whole path";
        QTest::newRow("a path that is no serial device") << "tty:/dev/null" << "not a serial device";
    }
    void refusesOnlyMalformedSelectors()
    {
        QFETCH(QString, selector);
        QFETCH(QString, errorHas);
        std::string error;
        QVERIFY(!d2xx::Selection::parse(selector.toStdString(), error));
        QVERIFY2(QString::fromStdString(error).contains(errorHas), error.c_str());
        QCOMPARE(device(0), std::string("USB-DMX Pro"));  // the list is as it was
    }

    // Well-formed, naming nothing now (or several): kept and waited for, the
    // list empty meanwhile, nothing opened, and the open says why.
    void waitsForASelectorThatNamesNoneOrSeveral_data()
    {
        QTest::addColumn<QString>("selector");
        QTest::addColumn<QString>("whyHas");
        QTest::newRow("none") << "Lamp" << "no interface matches";
        QTest::newRow("a prefix is not a name") << "Stage" << "no interface matches";
        QTest::newRow("several") << "Twin DMX" << "matches 2 interfaces";
        QTest::newRow("serial") << "serial:A50285BI" << "no interface matches";
        QTest::newRow("path") << "path:1-1.4" << "no interface matches";
        QTest::newRow("tty absent") << "tty:/nonexistent/ttyUSB0" << "No such file";
    }
    void waitsForASelectorThatNamesNoneOrSeveral()
    {
        QFETCH(QString, selector);
        QFETCH(QString, whyHas);
        const d2xx::Selection selection = selected(selector.toStdString());
        QCOMPARE(device(0, selection), std::string());
        QCOMPARE(open("Twin DMX", selection, d2xx::GENERIC_READ), d2xx::INVALID_HANDLE_VALUE);
        QVERIFY2(QString::fromStdString(d2xx::lastOpenError()).contains(whyHas), d2xx::lastOpenError().c_str());
        QVERIFY(first->opened.empty());
        QVERIFY(second->opened.empty());
    }

    void theChoiceIsDeviceZeroAndTheOnlyOneOpened()
    {
        const d2xx::Selection selection = selected("Stage box");
        QCOMPARE(device(0, selection), std::string("Stage box"));
        QCOMPARE(device(1, selection), std::string());
        QCOMPARE(open("USB-DMX Pro", selection), d2xx::INVALID_HANDLE_VALUE);
        QVERIFY(first->opened.empty());
        open("Stage box", selection);
        QCOMPARE(second->opened, std::vector<std::string>{"Stage box"});
    }

    // Without a selection, a backend of serial ports is neither listed as a
    // device nor opened; named, its port is.
    void serialPortsAreTakenOnlyWhenNamed()
    {
        d2xx::unregisterAllBackends();
        auto ports = std::make_shared<NamedOnly>(std::vector<std::string>{"Arduino Uno (ttyACM0)"});
        d2xx::registerBackend(ports);
        QCOMPARE(device(0), std::string());
        QCOMPARE(d2xx::createFile("Arduino Uno (ttyACM0)", d2xx::GENERIC_READ, 0, nullptr, d2xx::OPEN_EXISTING,
                                  d2xx::OPEN_BY_DESCRIPTION, nullptr),
                 d2xx::INVALID_HANDLE_VALUE);
        QVERIFY(ports->opened.empty());
        QCOMPARE(d2xx::listInterfaces().size(), std::size_t{1});  // --list-devices still shows it

        auto dongles = std::make_shared<ListingOnly>(std::vector<std::string>{"FT232R USB UART"});
        d2xx::registerBackend(dongles);
        QCOMPARE(device(0), std::string("FT232R USB UART"));
        QCOMPARE(device(1), std::string());
    }

    // The device list cuts a description to 63 characters; the open by the
    // cut one opens the interface all the same.
    void longDescriptionsOpen_data()
    {
        QTest::addColumn<int>("length");
        QTest::newRow("63") << 63;
        QTest::newRow("64") << 64;
        QTest::newRow("200") << 200;
    }
    void longDescriptionsOpen()
    {
        QFETCH(int, length);
        d2xx::unregisterAllBackends();
        std::string name(static_cast<std::size_t>(length), 'x');
        for (int i = 0; i < length; ++i) name[static_cast<std::size_t>(i)] = static_cast<char>('a' + i % 26);
        auto backend = std::make_shared<ListingOnly>(std::vector<std::string>{name});
        d2xx::registerBackend(backend);
        QCOMPARE(device(0), name.substr(0, d2xx::DESCRIPTION_SIZE - 1));
        openDeviceZero();
        QCOMPARE(backend->opened, std::vector<std::string>{name});
    }

    // Dongles A (at 1-1.4) and B (at 1-1.5); the handle took what the
    // selection named; then something happens in the sockets. Which dongle
    // the handle is on at the end, and every open made (no other is ever
    // opened).
    void recoveryTakesWhatTheSelectionNames_data()
    {
        QTest::addColumn<QString>("selector");  // empty: no --device
        QTest::addColumn<QString>("happening");
        QTest::addColumn<QStringList>("opens");
        const QStringList selectors{"path:1-1.4", "serial:A", ""};
        // the same dongle back; a spare (C) in its socket; A and B swapped;
        // A gone for good while B stays.
        const QList<QStringList> expected{
            {"A@1-1.4", "A@1-1.4"}, {"A@1-1.4", "C@1-1.4"}, {"A@1-1.4", "B@1-1.4"}, {"A@1-1.4"},  // path:1-1.4
            {"A@1-1.4", "A@1-1.4"}, {"A@1-1.4"}, {"A@1-1.4", "A@1-1.5"}, {"A@1-1.4"},             // serial:A
            {"A@1-1.4", "A@1-1.4"}, {"A@1-1.4", "C@1-1.4"}, {"A@1-1.4", "B@1-1.4"}, {"A@1-1.4", "B@1-1.5"},
        };
        const QStringList happenings{"same back", "spare", "swapped", "gone for good"};
        for (int s = 0; s < selectors.size(); ++s)
            for (int h = 0; h < happenings.size(); ++h)
                QTest::addRow("%s, %s", selectors[s].isEmpty() ? "no --device" : qPrintable(selectors[s]),
                              qPrintable(happenings[h]))
                    << selectors[s] << happenings[h] << expected[s * happenings.size() + h];
    }
    void recoveryTakesWhatTheSelectionNames()
    {
        QFETCH(QString, selector);
        QFETCH(QString, happening);
        QFETCH(QStringList, opens);
        d2xx::unregisterAllBackends();
        d2xx::setSupervisionTiming(20ms, 2);
        auto sockets = std::make_shared<Sockets>();
        d2xx::registerBackend(sockets);
        sockets->plug({"A", "1-1.4"});
        sockets->plug({"B", "1-1.5"});
        const d2xx::Selection selection = selector.isEmpty() ? d2xx::Selection{} : selected(selector.toStdString());
        const d2xx::Handle h = openDeviceZero(selection);
        QVERIFY(h != d2xx::INVALID_HANDLE_VALUE);
        d2xx::DCB dcb{};
        dcb.BaudRate = 250000;
        QVERIFY(d2xx::setCommState(h, &dcb));

        // Both sockets change within the backend's grace, as hands do.
        sockets->unplug("1-1.4");
        if (happening == "same back") sockets->plug({"A", "1-1.4"});
        if (happening == "spare") sockets->plug({"C", "1-1.4"});
        if (happening == "swapped") {
            sockets->unplug("1-1.5");
            sockets->plug({"B", "1-1.4"});
            sockets->plug({"A", "1-1.5"});
        }
        const auto wanted = opens;
        QTRY_VERIFY_WITH_TIMEOUT(static_cast<int>(sockets->opens().size()) >= wanted.size(), 5000);
        QTest::qWait(200);  // and nothing more is opened
        QStringList got;
        for (const auto& o : sockets->opens()) got << QString::fromStdString(o);
        QCOMPARE(got, wanted);
        QCOMPARE(d2xx::interfaceGone(h), wanted.size() == 1);
        if (wanted.size() > 1) {
            d2xx::DCB now{};
            QVERIFY(d2xx::getCommState(h, &now));
            QCOMPARE(now.BaudRate, 250000u);  // the line state set again on the interface taken
        }
        d2xx::closeHandle(h);
    }
};

QTEST_APPLESS_MAIN(DeviceChoiceTest)
#include "test_device_choice.moc"
