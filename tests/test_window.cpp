// The main window: its look when fresh, Connect and Disconnect, and closing.
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QStatusBar>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "supervised_device.h"
#include "window_fixture.h"

using Call = VirtualDmxInterface::Call;

namespace {

// The virtual line as a USB dongle (a serial number and a bus path, so that
// the supervision takes it again after a loss) whose opens after the first
// block until the test lets them go, as a slow probe does.
class GatedDongle : public d2xx::Backend {
public:
    explicit GatedDongle(std::shared_ptr<VirtualDmxInterface> line) : line_(std::move(line)) {}
    std::vector<std::string> descriptions() override { return line_->backend()->descriptions(); }
    std::unique_ptr<d2xx::Device> open(const std::string&, std::string& why) override
    {
        why = "by interface only";
        return nullptr;
    }
    std::vector<d2xx::InterfaceInfo> interfaces() override
    {
        auto list = line_->backend()->interfaces();
        for (auto& info : list) {
            info.serial = "GATED001";
            info.busPath = "1-1";
        }
        return list;
    }
    std::unique_ptr<d2xx::Device> openInterface(const d2xx::InterfaceInfo& info, std::string& why) override
    {
        std::unique_lock lock(mutex_);
        if (++opens_ > 1) {
            blocked_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        lock.unlock();
        d2xx::InterfaceInfo plain = info;
        plain.serial.clear();
        plain.busPath.clear();
        return line_->backend()->openInterface(plain, why);
    }

    bool blocked() const
    {
        std::lock_guard lock(mutex_);
        return blocked_;
    }
    int opens() const
    {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::shared_ptr<VirtualDmxInterface> line_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int opens_ = 0;
    bool blocked_ = false;
    bool released_ = false;
};

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT
    WindowFixture w;

private Q_SLOTS:
    void initTestCase() { requirePrivateNetwork(); }
    void cleanup() { w.close(); }

    void freshWindowLooksAsDesigned()
    {
        w.open(nullptr);
        TForm1& f = *w.form;
        QCOMPARE(f.windowTitle(), QStringLiteral("QUINTAR VELNORA to KVN (DMX over Ethernet) V1.1"));
        QCOMPARE(f.size(), QSize(432, 421));
        QCOMPARE(f.minimumSize(), f.maximumSize());
        QVERIFY(!(f.windowFlags() & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(f.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(f.windowFlags() & Qt::WindowCloseButtonHint);

        struct Expected { QWidget* widget; QRect rect; QString text; };
        const Expected controls[] = {
            {f.Button2, {16, 8, 75, 25}, "Connect"},
            {f.GroupBox2, {16, 40, 401, 257}, "Receive DMX"},
            {f.Label2, {8, 16, 50, 13}, "Start Code"},
            {f.Edit1, {72, 16, 105, 21}, ""},
            {f.Label4, {200, 24, 55, 13}, "Frame Size:"},
            {f.Edit3, {264, 16, 65, 21}, ""},
            {f.StringGrid, {2, 48, 397, 207}, {}},
            {f.Label1, {24, 328, 66, 13}, "KVN Universe"},
            {f.Edit2, {96, 328, 65, 21}, "0"},
            {f.StatusBar1, {0, 402, 432, 19}, {}},
        };
        for (const auto& c : controls) {
            QCOMPARE(c.widget->geometry(), c.rect);
            QString text;
            if (auto* b = qobject_cast<QPushButton*>(c.widget)) text = b->text();
            if (auto* g = qobject_cast<QGroupBox*>(c.widget)) text = g->title();
            if (auto* l = qobject_cast<QLabel*>(c.widget)) text = l->text();
            if (auto* e = qobject_cast<QLineEdit*>(c.widget)) text = e->text();
            if (!c.text.isNull()) QCOMPARE(text, c.text);
        }
        QCOMPARE(f.Edit1->accessibleName(), QStringLiteral("Start Code"));
        QCOMPARE(f.Edit3->accessibleName(), QStringLiteral("Frame Size:"));
        QCOMPARE(f.Edit2->accessibleName(), QStringLiteral("KVN Universe"));
        QVERIFY(!f.Edit1->isReadOnly());
        QVERIFY(f.StatusBar1->currentMessage().isEmpty());
    }

    void freshGridReadsLikeATableOfSlotNumbers()
    {
        w.open(nullptr);
        for (int row = 1; row <= 32; ++row)
            for (int column = 1; column <= 16; ++column) QCOMPARE(w.cell(column, row), QStringLiteral("0"));
        for (int column = 1; column <= 16; ++column) QCOMPARE(w.cell(column, 0), QString::number(column));
        for (int row = 1; row <= 32; ++row) QCOMPARE(w.cell(0, row), QString::number((row - 1) * 16));
        QCOMPARE(w.cell(0, 0), QString());

        // What the view shows: 32 x 16 data cells under their headers, 35 x 18 pixels each.
        TStringGrid* grid = w.form->StringGrid;
        QCOMPARE(grid->model()->rowCount(), 32);
        QCOMPARE(grid->model()->columnCount(), 16);
        QCOMPARE(grid->model()->headerData(15, Qt::Horizontal).toString(), QStringLiteral("16"));
        QCOMPARE(grid->model()->headerData(31, Qt::Vertical).toString(), QStringLiteral("496"));
        QCOMPARE(grid->model()->index(31, 15).data(Qt::AccessibleTextRole).toString(), QStringLiteral("0"));
        QCOMPARE(grid->columnWidth(0), 35);
        QCOMPARE(grid->rowHeight(0), 18);
        QCOMPARE(grid->verticalHeader()->width(), 35);
        QVERIFY(grid->editTriggers() == QAbstractItemView::NoEditTriggers);
    }

    void connectWithoutInterfaceSaysNoDevice()
    {
        w.open(nullptr);
        QCOMPARE(w.click(), QStringLiteral("No device"));
        QCOMPARE(w.lastMessageCaption, QStringLiteral("Error"));
        QCOMPARE(w.lastMessageIcon, QMessageBox::NoIcon);
        QCOMPARE(w.lastMessageButtons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // The reason, which a program started from the menu has nowhere else
        // to show, behind the box's details.
        QCOMPARE(w.lastMessageDetail, QString::fromStdString(d2xx::lastOpenError()));
        QVERIFY2(w.lastMessageDetail.contains(QStringLiteral("interface")), qPrintable(w.lastMessageDetail));
        QCOMPARE(w.form->Button2->text(), QStringLiteral("Connect"));
        QVERIFY(!w.form->connected);
        QVERIFY(!w.form->receiving);
        QVERIFY(!w.form->receiver);
    }

    void connectSetsTheLineToDmxTiming()
    {
        w.open(steppedLine());
        const d2xx::DCB before = w.line->lineState();
        QCOMPARE(w.click(), QString());
        QVERIFY(w.form->connected);
        QCOMPARE(w.form->Button2->text(), QStringLiteral("Disconnect"));

        d2xx::DCB expected = before;
        expected.BaudRate = 250000;
        expected.ByteSize = 8;
        expected.Parity = 0;
        expected.StopBits = 2;
        expected.fOutX = 0;
        expected.fInX = 0;
        expected.fErrorChar = 0;
        expected.fBinary = 1;
        expected.fRtsControl = 0;
        expected.fAbortOnError = 0;
        QVERIFY(w.line->lineState() == expected);
        QCOMPARE(w.line->callCount(Call::PurgeComm, d2xx::PURGE_TXABORT | d2xx::PURGE_RXABORT), std::size_t{1});
        QVERIFY(w.form->receiving);
        QCOMPARE(w.receiver()->deviceHandle, w.form->deviceHandle);
    }

    void failedLineStateWriteKeepsTheLinkDown()
    {
        w.open(steppedLine());
        w.line->failCall(Call::SetCommState);
        QCOMPARE(w.click(), QStringLiteral("Set baud rate error"));
        QCOMPARE(w.lastMessageCaption, QStringLiteral("Error"));
        QVERIFY(!w.form->connected);
        QVERIFY(!w.form->receiver);
        QVERIFY(w.form->deviceHandle != d2xx::INVALID_HANDLE_VALUE);
        QCOMPARE(w.form->Button2->text(), QStringLiteral("Connect"));

        // The interface is not left busy: the next Connect opens it anew.
        w.line->failCall(Call::SetCommState, false);
        QCOMPARE(w.click(), QString());
        QVERIFY(w.form->connected);
    }

    void failedLineStateReadStillConnects()
    {
        w.open(steppedLine());
        w.line->failCall(Call::GetCommState);
        QCOMPARE(w.click(), QString());
        QVERIFY(w.form->connected);
        QCOMPARE(w.line->callCount(Call::SetCommState), std::size_t{0});
        QCOMPARE(w.line->lineState().BaudRate, d2xx::DCB{}.BaudRate);
    }

    void connectDisconnectConnectStartsAFreshPair()
    {
        w.open(steppedLine());
        QElapsedTimer pause;
        pause.start();
        w.click();
        QVERIFY(pause.elapsed() >= 1000);  // the settling pause is part of Connect itself
        auto firstReceiver = w.form->bridge().currentReceiver();
        auto firstSender = w.form->sender;
        const d2xx::Handle firstHandle = w.form->deviceHandle;

        w.click();
        QCOMPARE(w.form->Button2->text(), QStringLiteral("Connect"));
        QVERIFY(!w.form->connected);
        QVERIFY(firstReceiver->Terminated());
        QVERIFY(firstSender->Terminated());
        QVERIFY(!w.line->isOpen());
        QVERIFY(firstReceiver->WaitFor(std::chrono::seconds(5)));

        w.click();
        QVERIFY(w.form->connected);
        QVERIFY(w.line->isOpen());
        QVERIFY(w.form->deviceHandle != firstHandle);
        QVERIFY(w.form->bridge().currentReceiver() != firstReceiver);
        QVERIFY(w.form->sender != firstSender);
    }

    // The dongle is pulled and a replacement is being opened (the open
    // blocks, as a probe takes its time) when Disconnect is pressed: the
    // click returns at once, and the device opened after it is closed, never
    // used.
    void disconnectNeverWaitsForAReplacementBeingOpened()
    {
        using namespace std::chrono_literals;
        const auto line = steppedLine();
        auto dongle = std::make_shared<GatedDongle>(line);
        w.open(nullptr);
        d2xx::registerBackend(dongle);
        d2xx::setSupervisionTiming(20ms, 2);
        QCOMPARE(w.click(), QString());
        QVERIFY(w.form->connected);
        QVERIFY(line->isOpen());

        line->unplug();
        QTRY_VERIFY_WITH_TIMEOUT(!line->isOpen(), 5000);  // past the grace, let go of
        line->replug();  // and opened again
        QTRY_VERIFY_WITH_TIMEOUT(dongle->blocked(), 5000);

        // The open ends a second and a half from now whatever happens, so that a
        // Disconnect that waits for it returns late rather than never.
        std::thread letGo([&] {
            std::this_thread::sleep_for(1500ms);
            dongle->release();
        });
        QElapsedTimer click;
        click.start();
        w.click();
        const qint64 took = click.elapsed();
        letGo.join();
        QVERIFY(!w.form->connected);
        // A frame's time is about 23 ms; the bound leaves room for a loaded
        // machine, and an open that never ends would exceed any bound.
        QVERIFY2(took < 100, qPrintable(QStringLiteral("Disconnect took %1 ms").arg(took)));

        QVERIFY(d2xx::waitForSupervisors(5000ms));
        QCOMPARE(dongle->opens(), 2);
        QVERIFY2(!line->isOpen(), "the device opened after Disconnect was left open");
    }

    void closingWhileConnectedStopsEverything()
    {
        w.open(steppedLine());
        w.click();
        auto receiver = w.form->bridge().currentReceiver();
        auto sender = w.form->sender;
        // Keep the receiver waiting for the UI thread in the middle of a frame.
        w.line->sendPatternFrame(0);
        w.form->close();
        QVERIFY(receiver->Terminated());
        QVERIFY(sender->Terminated());
        QVERIFY(receiver->Finished());
        QVERIFY(sender->Finished());
        QVERIFY(!w.line->isOpen());
        w.form.reset();
    }

    void closingBeforeAnyConnectRequestsNothing()
    {
        w.open(steppedLine());
        w.form->close();
        QVERIFY(!w.form->receiver);
        QVERIFY(!w.line->isOpen());
    }
};

QTEST_MAIN(WindowTest)
#include "test_window.moc"
