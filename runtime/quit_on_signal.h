// Turns the signals that ask a terminal program to end (SIGINT from Ctrl+C,
// SIGTERM, SIGHUP when the terminal goes) into a call on the UI thread, so
// the program can end the orderly way instead of dying with the interface
// still claimed.
//
// The handler does nothing but write() the signal number into a pipe; a
// QSocketNotifier on the pipe's other end runs the callback from the event
// loop of the thread that made the object. Signals that arrive before the
// event loop runs are kept in the pipe and handled once it runs.
//
// Make and destroy it on the UI thread; at most one lives at a time (the
// handler reaches its pipe through a process-wide descriptor). Destroying it
// puts back the handlers that were there before.
#pragma once

#include <QObject>

#include <csignal>
#include <functional>
#include <iterator>
#include <memory>

class QSocketNotifier;

class QuitOnSignal : public QObject {
public:
    // `onSignal` gets the number of the signal; it runs once per signal
    // received (signals that arrive together may be reported once).
    explicit QuitOnSignal(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
    ~QuitOnSignal() override;
    QuitOnSignal(const QuitOnSignal&) = delete;
    QuitOnSignal& operator=(const QuitOnSignal&) = delete;

    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

private:
    void readSignals();

    std::function<void(int)> onSignal_;
    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction previous_[std::size(kSignals)] = {};
};
