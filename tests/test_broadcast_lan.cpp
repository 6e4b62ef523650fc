// Datagrams on a lighting network without a gateway: started under
// scripts/netns-run --no-broadcast-route --lan, so this namespace has two
// veth links to a show side (lan0 192.0.2.10/24, lan1 198.51.100.10/24) and
// no route for 255.255.255.255. The listener sits on the show side, on
// 0.0.0.0:3333; the source address of each datagram tells which link it
// came over.
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

#include "kvn_send_thread.h"
#include "window_fixture.h"
#include "show_side.h"
#include "udp_broadcast_socket.h"


namespace {

// Links and routes are changed with ioctls, not by running ip(8): a process
// started (QProcess) before the sender's threads makes ThreadSanitizer take
// this process for a forked child and refuse to start them.
bool interfaceRequest(unsigned long request, void* argument)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool done = ::ioctl(fd, request, argument) == 0;
    ::close(fd);
    return done;
}

// Takes a link down or up, as pulling and plugging its cable would.
bool setLinkUp(const char* name, bool up)
{
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (!interfaceRequest(SIOCGIFFLAGS, &request)) return false;
    request.ifr_flags = static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
    return interfaceRequest(SIOCSIFFLAGS, &request);
}

sockaddr ipv4(const char* address)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in.sin_addr);
    sockaddr out{};
    std::memcpy(&out, &in, sizeof in);
    return out;
}

// SIOCADDRT or SIOCDELRT: the default route via `gateway` on `link`.
bool changeDefaultRoute(unsigned long request, const char* gateway, const char* link)
{
    rtentry route{};
    route.rt_dst = ipv4("0.0.0.0");
    route.rt_genmask = ipv4("0.0.0.0");
    route.rt_gateway = ipv4(gateway);
    route.rt_flags = RTF_UP | RTF_GATEWAY;
    std::string device = link;
    route.rt_dev = device.data();
    return interfaceRequest(request, &route);
}

// Whether the kernel has a route for 255.255.255.255: connecting a datagram
// socket looks it up and sends nothing.
bool haveBroadcastRoute()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    to.sin_port = htons(3333);
    const bool routed = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return routed;
}

std::vector<std::uint8_t> numberedDatagram(int n)
{
    std::vector<std::uint8_t> datagram(521);
    for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<std::uint8_t>(i * 7 + n);
    return datagram;
}

// One datagram the way the sender makes it: fresh socket, send, close.
// `pinned`: the link the socket sends through only, as --interface does.
bool sendOne(const std::vector<std::uint8_t>& datagram, const QString& pinned = {})
{
    UdpBroadcastSocket socket;
    if (!pinned.isEmpty() && !socket.sendOnlyThrough(pinned.toStdString())) return false;
    socket.setProto("udp");
    socket.setAddr("255.255.255.255");
    socket.setPort("3333");
    const bool sent = socket.Connect() && socket.Send(datagram.data(), datagram.size());
    socket.Close();
    return sent;
}

// Everything that arrives until `until` holds or 10 s pass, and then
// whatever else comes within a moment (copies that should not exist).
std::vector<ReceivedDatagram> collect(DatagramCapture& capture,
                                      const std::function<bool(const std::vector<ReceivedDatagram>&)>& until)
{
    std::vector<ReceivedDatagram> received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!until(received) && std::chrono::steady_clock::now() < deadline)
        if (auto d = capture.receive(std::chrono::milliseconds(20))) received.push_back(std::move(*d));
    while (auto d = capture.receive(std::chrono::milliseconds(200))) received.push_back(std::move(*d));
    return received;
}

std::map<std::string, int> countBySource(const std::vector<ReceivedDatagram>& received)
{
    std::map<std::string, int> counts;
    for (const auto& d : received) ++counts[d.sourceAddress];
    return counts;
}

// What the process writes on stderr meanwhile (fd 2 itself, so whatever
// path the report takes is seen).
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        file_ = std::tmpfile();
        if (saved_ < 0 || !file_ || ::dup2(::fileno(file_), 2) < 0) throw std::runtime_error("cannot capture stderr");
    }
    ~StderrCapture()
    {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // The lines that start with `prefix` and mention `topic`, in order.
    QStringList lines(const QString& prefix, const QString& topic) const
    {
        std::fflush(stderr);
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(::fileno(file_), buffer, sizeof buffer, at);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
            at += got;
        }
        QStringList found;
        for (const QString& line : QString::fromStdString(text).split(QLatin1Char('\n')))
            if (line.startsWith(prefix) && line.contains(topic)) found << line;
        return found;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// Gives a link a new primary address, as a DHCP lease or an operator
// re-addressing the show network would.
bool setAddress(const char* name, const char* address)
{
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    request.ifr_addr = ipv4(address);
    return interfaceRequest(SIOCSIFADDR, &request);
}

// A bridge started with --interface lan0.
BridgeOptions sendingThroughLan0()
{
    BridgeOptions options;
    options.sendingInterface = "lan0";
    return options;
}

const char* gatewayOn(const QString& link) { return link == "lan0" ? "192.0.2.1" : "198.51.100.1"; }

// Undoes a test's pinning and default route, even when it fails half way.
struct LanState {
    ~LanState()
    {
        if (!routeVia.isEmpty())
            changeDefaultRoute(SIOCDELRT, gatewayOn(routeVia), routeVia.toLocal8Bit().constData());
        setLinkUp("lan0", true);
        setLinkUp("lan1", true);
        if (readdressed) setAddress("lan0", kLan0Source.c_str());
    }
    QString routeVia;
    bool readdressed = false;
};


}  // namespace

class BroadcastLanTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        requirePrivateNetwork();
        QVERIFY2(qEnvironmentVariableIsSet("DMX2KVN_LAN_PEER"), "run it under scripts/netns-run --lan");
        QVERIFY2(!haveBroadcastRoute(), "the show network must start without a route for 255.255.255.255");
    }

    // Which links a limited broadcast leaves by: with no route, every link;
    // with a route, that route alone, as it always did; pinned to a link,
    // that link alone, whatever the routes. One copy per link, bytes intact.
    void leavesByTheRightLinks_data()
    {
        QTest::addColumn<QString>("pinned");
        QTest::addColumn<QString>("routeVia");
        QTest::addColumn<QStringList>("sources");
        const QString lan0 = QString::fromStdString(kLan0Source), lan1 = QString::fromStdString(kLan1Source);
        QTest::newRow("no route: every link") << "" << "" << QStringList{lan0, lan1};
        QTest::newRow("route via lan1: that route") << "" << "lan1" << QStringList{lan1};
        QTest::newRow("pinned lan0") << "lan0" << "" << QStringList{lan0};
        QTest::newRow("pinned lan1") << "lan1" << "" << QStringList{lan1};
        QTest::newRow("pinned lan0, route via lan1") << "lan0" << "lan1" << QStringList{lan0};
    }
    void leavesByTheRightLinks()
    {
        QFETCH(QString, pinned);
        QFETCH(QString, routeVia);
        QFETCH(QStringList, sources);
        LanState state;
        if (!routeVia.isEmpty()) {
            QVERIFY(changeDefaultRoute(SIOCADDRT, gatewayOn(routeVia), routeVia.toLocal8Bit().constData()));
            state.routeVia = routeVia;
        }
        const auto capture = captureOnShowSide();

        constexpr int kDatagrams = 5;
        for (int n = 0; n < kDatagrams; ++n) QVERIFY(sendOne(numberedDatagram(n), pinned));

        const auto received = collect(*capture, [&](const auto& r) {
            return r.size() >= static_cast<std::size_t>(kDatagrams * sources.size());
        });
        std::map<std::string, int> expected;
        for (const QString& s : sources) expected[s.toStdString()] = kDatagrams;
        QCOMPARE(countBySource(received), expected);
        for (const auto& d : received) {
            const int n = d.bytes.at(0);  // byte 0 of datagram n is n
            QVERIFY(n < kDatagrams && d.bytes == numberedDatagram(n));
        }
    }

    // A link plugged in (brought up) after sending began is used, without
    // a restart: the interface list is read again.
    void linkComingUpLaterIsUsed()
    {
        LanState state;
        QVERIFY(setLinkUp("lan0", false));
        QVERIFY(setLinkUp("lan1", false));
        const auto capture = captureOnShowSide();
        // Long enough for the interface list to be read with both links down.
        const auto downUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < downUntil) {
            QVERIFY(!sendOne(numberedDatagram(0)));
            QTest::qWait(20);
        }
        QVERIFY(setLinkUp("lan0", true));
        bool sent = false;
        const auto received = collect(*capture, [&](const auto& r) {
            if (!r.empty()) return true;
            sent = sendOne(numberedDatagram(1)) || sent;
            return false;
        });
        QVERIFY(sent);
        QVERIFY(!received.empty());
        QCOMPARE(received.front().sourceAddress, kLan0Source);
    }

    // The real sender, pinned to lan0 as --interface lan0 does: while lan0
    // is down nothing arrives and the sender keeps going; when it is up
    // again datagrams flow again. Each outage is reported once on stderr
    // when it starts and once when it ends.
    void senderRidesOutItsLinkGoingDown()
    {
        LanState state;
        const auto capture = captureOnShowSide();
        StderrCapture stderrText;
        WindowFixture rig(steppedLine(), sendingThroughLan0());
        rig.connectWithUniverse(QStringLiteral("7"));
        auto d = nextDatagram(*capture);
        QVERIFY2(d, "nothing arrived over lan0");
        QCOMPARE(d->sourceAddress, kLan0Source);
        QCOMPARE(d->bytes[4], std::uint8_t{7});

        constexpr int kOutages = 2;
        for (int outage = 0; outage < kOutages; ++outage) {
            QVERIFY(setLinkUp("lan0", false));
            QTest::qWait(300);  // many passes, each dropping its datagram
            capture->drain();   // what left before the link went down
            QTest::qWait(300);
            QCOMPARE(capture->drain(), std::size_t{0});
            QVERIFY(!rig.form->sender->Finished());

            QVERIFY(setLinkUp("lan0", true));
            d = nextDatagram(*capture);
            QVERIFY2(d, "sending did not resume when lan0 came back");
            QCOMPARE(d->sourceAddress, kLan0Source);
        }
        QTest::qWait(100);  // a pass or two more, all sent

        const QStringList reports = stderrText.lines(QStringLiteral("dmx2kvn: "), QStringLiteral("datagrams"));
        QCOMPARE(reports.size(), 2 * kOutages);
        for (int i = 0; i < reports.size(); ++i) {
            const bool start = i % 2 == 0;
            QVERIFY2(reports[i].contains(start ? "cannot send datagrams to 255.255.255.255:3333 out of lan0"
                                               : "sending datagrams to 255.255.255.255:3333 out of lan0 again"),
                     qPrintable(reports.join('\n')));
        }
    }

    // The real sender, pinned to lan0, keeps its socket while lan0 gets
    // another address: the datagrams go on, from the new address.
    void senderFollowsItsLinksNewAddress()
    {
        LanState state;
        const auto capture = captureOnShowSide();
        WindowFixture rig(steppedLine(), sendingThroughLan0());
        rig.connectWithUniverse(QStringLiteral("4"));
        auto d = nextDatagram(*capture);
        QVERIFY2(d, "nothing arrived over lan0");
        QCOMPARE(d->sourceAddress, kLan0Source);

        const std::string moved = "192.0.2.30";  // the show side has .20
        state.readdressed = true;
        QVERIFY(setAddress("lan0", moved.c_str()));
        bool fromNewAddress = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fromNewAddress && std::chrono::steady_clock::now() < deadline) {
            d = nextDatagram(*capture, std::chrono::milliseconds(500));
            fromNewAddress = d && d->sourceAddress == moved;
        }
        QVERIFY2(fromNewAddress, "no datagram came from lan0's new address");
        QCOMPARE(d->bytes[4], std::uint8_t{4});
        QVERIFY(!rig.form->sender->Finished());
    }
};

QTEST_MAIN(BroadcastLanTest)
#include "test_broadcast_lan.moc"
