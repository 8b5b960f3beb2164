#include "proc/output.h"

#include <cerrno>

namespace proc {
namespace {

// Waits until fd can take output: without limit, or until endUs when it
// is set. Returns 0 when the caller should try again (room, or a signal
// came), ETIMEDOUT or errno.
int waitWritable(const fpga::Sys& sys, int fd, long long endUs)
{
    int timeoutMs = -1;
    if (endUs != 0) {
        const long long now = readClock(sys);
        if (now < 0 || now >= endUs)
            return ETIMEDOUT;
        timeoutMs = static_cast<int>((endUs - now + 999) / 1000);
    }
    pollfd out = {fd, POLLOUT, 0};
    const int n = sys.poll(&out, 1, timeoutMs);
    if (n < 0)
        return errno == EINTR ? 0 : errno;
    return n == 0 ? ETIMEDOUT : 0;
}

// 0 until a stop has come; then when waiting for output ends, one bound for
// all the writes that follow the stop, counted from the first of them.
long long outputDeadline(const fpga::Sys& sys, Stops* stops)
{
    if (!stopped(stops))
        return 0;
    if (stops->endUs == 0) {
        const long long now = readClock(sys);
        stops->endUs = now < 0 ? 1 : now + stopWaitMs * 1000ll;
    }
    return stops->endUs;
}

}

long long readClock(const fpga::Sys& sys)
{
    timespec now;
    if (sys.clock_gettime(CLOCK_MONOTONIC, &now) == -1)
        return -errno;
    return (now.tv_sec * 1000000000ll + now.tv_nsec) / 1000;
}

int writeText(const fpga::Sys& sys, Stops* stops, int fd, const char* text, int len)
{
    while (len > 0) {
        const long long endUs = outputDeadline(sys, stops);
        const ssize_t n = sys.write(fd, text, len);
        if (n > 0) {
            text += n;
            len -= static_cast<int>(n);
            continue;
        }
        // A signal that is not a stop (SIGSTOP and SIGCONT) cut the write
        // short before it took anything: it is made again. After a stop, a
        // write cut short by the tick waits for room as one that would block.
        if (n < 0 && errno == EINTR && endUs == 0)
            continue;
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        if (const int err = waitWritable(sys, fd, endUs))
            return err;
    }
    return 0;
}

}
