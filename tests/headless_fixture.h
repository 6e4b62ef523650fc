// Headless mode's run (HeadlessRun) in the test's own process over a
// virtual DMX line: the host of one run, for the length of a test. Shared by
// the tests of the status line and of the lighting-network outputs.
#pragma once

#include <QtTest>

#include <memory>
#include <string>

#include "headless_run.h"
#include "virtual_dmx.h"

// The host of one headless run over `line`, for the length of a test.
class HeadlessFixture {
public:
    explicit HeadlessFixture(std::shared_ptr<d2xx::VirtualDmxInterface> withLine, const std::string& universe = "0",
                             int statusInterval = 60)
        : HeadlessFixture(std::move(withLine), optionsWithUniverse(universe), statusInterval)
    {
    }
    HeadlessFixture(std::shared_ptr<d2xx::VirtualDmxInterface> withLine, BridgeOptions options, int statusInterval = 60)
        : line(registered(std::move(withLine))), run(std::move(options), statusInterval)
    {
    }
    ~HeadlessFixture()
    {
        run.stop();
        d2xx::unregisterAllBackends();
    }

    static BridgeOptions optionsWithUniverse(const std::string& universe)
    {
        BridgeOptions options;
        options.universe = universe;
        return options;
    }

    // Connects, and waits until the receiver listens: it sets its event
    // mask first, which drops any event raised before. Where the tap reads
    // the line alone it does so from the connection on.
    bool connect()
    {
        return run.connect() &&
               (run.bridge().tapReadsAlone() ||
                QTest::qWaitFor([&] { return line->callCount(d2xx::VirtualDmxInterface::Call::WaitCommEvent) > 0; }, 10000));
    }

    // Runs `step` on the line and waits until the receiver has served what
    // it raised and is back in its event wait (its frames shown).
    template <class Step>
    bool settle(Step step)
    {
        const std::size_t waits = line->callCount(d2xx::VirtualDmxInterface::Call::WaitCommEvent);
        step();
        return QTest::qWaitFor([&] { return line->callCount(d2xx::VirtualDmxInterface::Call::WaitCommEvent) > waits; }, 10000);
    }

    std::shared_ptr<d2xx::VirtualDmxInterface> line;
    HeadlessRun run;

private:
    static std::shared_ptr<d2xx::VirtualDmxInterface> registered(std::shared_ptr<d2xx::VirtualDmxInterface> line)
    {
        d2xx::unregisterAllBackends();
        d2xx::registerBackend(line->backend());
        return line;
    }
};

