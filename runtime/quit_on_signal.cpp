#include "quit_on_signal.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The pipe's write end, for the handler; -1 while no QuitOnSignal lives.
volatile std::sig_atomic_t signalPipe = -1;

extern "C" void writeSignalNumber(int signal)
{
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe, &number, 1);
    errno = savedErrno;
}

}  // namespace

QuitOnSignal::QuitOnSignal(std::function<void(int signal)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal))
{
    if (signalPipe != -1) throw std::logic_error("only one QuitOnSignal at a time");
    // Non-blocking both ways: a handler never blocks on a full pipe (the
    // signals already in it are enough to end the program), and reading stops
    // when the pipe is empty.
    if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot make the signal pipe: ") + std::strerror(errno));
    signalPipe = pipe_[1];
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitOnSignal::readSignals);

    struct sigaction action = {};
    action.sa_handler = writeSignalNumber;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
}

QuitOnSignal::~QuitOnSignal()
{
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    notifier_.reset();
    signalPipe = -1;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

// Empties the pipe before calling back: the callback may run a nested event
// loop, which must not find the same signals again.
void QuitOnSignal::readSignals()
{
    std::vector<int> received;
    unsigned char numbers[16];
    ssize_t n;
    while ((n = ::read(pipe_[0], numbers, sizeof numbers)) > 0) received.insert(received.end(), numbers, numbers + n);
    for (int signal : received) onSignal_(signal);
}
