#include "proc/stops.h"

#include <cerrno>
#include <sys/time.h>

namespace proc {
namespace {

// Where a stop signal goes: set by catchStops before the handler can run.
Stops* armed;

// setitimer is what the C library's alarm(), which may be called from a
// handler, is made of; the handler keeps errno as it found it.
void onStop(int)
{
    const int saved = errno;
    Stops* stops = armed;
    // The first stop starts the tick; the handler blocks both stops while
    // it runs, so no second one comes between the test and the mark.
    if (!stops->pending) {
        stops->pending = 1;
        const itimerval every = {{0, stopTickMs * 1000}, {0, stopTickMs * 1000}};
        stops->sys->setitimer(ITIMER_REAL, &every, nullptr);
    }
    errno = saved;
}

// The tick only cuts short the call it lands in.
void onTick(int) { }

}

int ignoreBrokenPipe(const fpga::Sys& sys)
{
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    return sys.sigaction(SIGPIPE, &ignore, nullptr) == -1 ? errno : 0;
}

int catchStops(const fpga::Sys& sys, Stops* stops)
{
    stops->sys = &sys;
    armed = stops;
    struct sigaction action { };
    action.sa_handler = onStop;
    // One stop at a time in the handler; and no SA_RESTART, for either
    // signal: the call a stop or a tick lands in must come back.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    struct sigaction tick { };
    tick.sa_handler = onTick;
    sigemptyset(&tick.sa_mask);
    if (sys.sigaction(SIGALRM, &tick, nullptr) == -1 || sys.sigaction(SIGINT, &action, nullptr) == -1 ||
        sys.sigaction(SIGTERM, &action, nullptr) == -1)
        return errno;
    return ignoreBrokenPipe(sys);
}

int releaseStops(const fpga::Sys& sys)
{
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    // The stops first, so that none can start the tick again.
    if (sys.sigaction(SIGINT, &ignore, nullptr) == -1 || sys.sigaction(SIGTERM, &ignore, nullptr) == -1)
        return errno;
    const itimerval none{};
    if (sys.setitimer(ITIMER_REAL, &none, nullptr) == -1 || sys.sigaction(SIGALRM, &ignore, nullptr) == -1)
        return errno;
    return 0;
}

}
