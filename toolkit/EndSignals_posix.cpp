/*
 * Turns SIGTERM, SIGHUP and SIGINT into a call of request from the event loop: the handler writes
 * a byte to a pipe, whose notifier drains it and calls.
 */
#include "toolkit/detail/EndSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace toolkit {

static int g_pipe[2] = {-1, -1};

// Only a write is safe in a signal handler: the window's thread reads it.
static void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
}

void WatchEndSignals(std::function<void()> request)
{
    // A second call changes nothing: the first request stays.
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [request = std::move(request)] {
        char bytes[64];
        // Drained until the non-blocking read fails, so three signals before the loop wakes make
        // one request.
        while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
        }
        request();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(signal, &action, nullptr);
}

} // namespace toolkit
