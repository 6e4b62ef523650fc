// The choice of one interface (selectInterface): a selector that names no
// interface or several is refused with a message saying so; once chosen,
// the device list holds that interface alone, so device 0, which Connect
// opens, is the one chosen.
#include <QtTest>

#include "d2xx.h"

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

std::string device(std::uint32_t index)
{
    char description[d2xx::DESCRIPTION_SIZE] = {};
    d2xx::listDevices(index, description, d2xx::LIST_BY_INDEX | d2xx::OPEN_BY_DESCRIPTION);
    return description;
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

    void refusesSelectorsThatNameNoneOrSeveral_data()
    {
        QTest::addColumn<QString>("selector");
        QTest::addColumn<QString>("errorHas");
        QTest::newRow("none") << "Lamp" << "no interface";
        QTest::newRow("empty") << "" << "empty";
        QTest::newRow("several") << "Twin DMX" << "Twin DMX";
        QTest::newRow("a prefix is not a name") << "Stage" << "no interface";
    }
    void refusesSelectorsThatNameNoneOrSeveral()
    {
        QFETCH(QString, selector);
        QFETCH(QString, errorHas);
        std::string error;
        QVERIFY(!d2xx::selectInterface(selector.toStdString(), error));
        QVERIFY2(QString::fromStdString(error).contains(errorHas), error.c_str());
        QCOMPARE(device(0), std::string("USB-DMX Pro"));  // the list is as it was
    }

    void theChoiceIsDeviceZeroAndTheOnlyOneOpened()
    {
        std::string error;
        QVERIFY2(d2xx::selectInterface("Stage box", error), error.c_str());
        QCOMPARE(device(0), std::string("Stage box"));
        QCOMPARE(device(1), std::string());
        QCOMPARE(d2xx::createFile("USB-DMX Pro", d2xx::GENERIC_READ | d2xx::GENERIC_WRITE, 0, nullptr,
                                  d2xx::OPEN_EXISTING, d2xx::OPEN_BY_DESCRIPTION, nullptr),
                 d2xx::INVALID_HANDLE_VALUE);
        QVERIFY(first->opened.empty());
        d2xx::createFile("Stage box", d2xx::GENERIC_READ | d2xx::GENERIC_WRITE, 0, nullptr, d2xx::OPEN_EXISTING,
                         d2xx::OPEN_BY_DESCRIPTION, nullptr);
        QCOMPARE(second->opened, std::vector<std::string>{"Stage box"});
    }
};

QTEST_APPLESS_MAIN(DeviceChoiceTest)
#include "test_device_choice.moc"
