// The fastest board the link allows, for measuring the host: it answers
// every host frame at once, from the programs' own receive, with one send,
// and stamps what it sees. With --spin it looks at the ring without ever
// blocking, as a hardware board answers at once, until the idle time; with
// --block it never looks before it blocks in poll(), however its looks
// would pay. Per host frame it prints, after the run it belongs to,
//     counter  arrival  sent
// in nanoseconds on the realtime clock: the kernel's receive stamp of the
// host frame, and when the reply that frame answers was about to leave (0
// for the first frame of a run, which answers nothing). arrival - sent is
// the host's turnaround as the board sees it. Host counter 0 starts a run;
// it ends with counter 1001, or when the link has been quiet for the idle
// time. The responder itself ends after `--runs N` runs or a quiet spell.
#include "app/run.h"
#include "link/frame.h"
#include "link/ring.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

namespace {

using namespace fpga;

constexpr int runFrames = app::budget + 2;
constexpr unsigned char hostMac[macLen] = {0, 0, 0, 0, 0, 2};

struct Seen {
    long long arrival[runFrames];
    long long sent[runFrames];
    int count;
};

long long realNs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000000ll + now.tv_nsec;
}

void flush(Seen* seen)
{
    for (int i = 0; i < seen->count; ++i)
        std::printf("%d %lld %lld\n", i, seen->arrival[i], seen->sent[i]);
    std::fflush(stdout);
    seen->count = 0;
}

long long stampOf(const Stamp& stamp)
{
    return stamp.clock == Clock::kernel ? stamp.ns : realNs();
}

}

int main(int argc, char** argv)
{
    const char* interface = "board0";
    long runs = 0;
    int idleMs = 2000;
    bool spin = false;
    bool block = false;
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--spin") == 0) {
            spin = true;
            --i;
        } else if (std::strcmp(argv[i], "--block") == 0) {
            block = true;
            --i;
        } else if (i + 1 == argc)
            break;
        else if (std::strcmp(argv[i], "--interface") == 0)
            interface = argv[i + 1];
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--idle-timeout") == 0)
            idleMs = std::atoi(argv[i + 1]);
    }
    Link link{&linuxSys, -1, nullptr};
    Batch batch;
    int errs[openSteps];
    batch.ring.blocks = peerRingBlocks;
    openLink(&link, errs, interface, mac_fpga, &batch.ring);
    for (int step = 0; step < openSteps; ++step)
        if (errs[step] != 0) {
            std::fprintf(stderr, "responder: %s: %s\n", openWords[step], std::strerror(errs[step]));
            return 1;
        }
    prepareBatch(&batch);
    const long long idleUs = idleMs * 1000ll;
    if (spin)
        batch.looks = {lookFull, 0, idleUs};
    // A window of no time: a probe is one look at the slot, then the wait.
    if (block)
        batch.looks = {0, 0, 0};
    errno = widenPeer(link, &batch.ring);
    if (errno != 0 || (errno = limitWait(link, idleUs)) != 0) {
        std::fprintf(stderr, "responder: setsockopt(): %s\n", std::strerror(errno));
        return 1;
    }
    unsigned char reply[rcvlen] = {};
    std::memcpy(reply, hostMac, macLen);
    std::memcpy(reply + sourceAt, mac_fpga, macLen);
    Seen seen;
    seen.count = 0;
    std::printf("responder: answering on %s\n", interface);
    std::fflush(stdout);
    long long lastSent = 0;
    long done = 0;
    for (;;) {
        const int count = receiveFrames(&batch, link, 1, idleUs);
        if (count == -EINTR)
            continue;
        if (count < 0)
            break;
        const unsigned char* frame = batch.frame[0];
        if (batch.len[0] < payloadAt || std::memcmp(frame + sourceAt, hostMac, macLen) != 0)
            continue;
        const int counter = getCounter(frame);
        if (counter == 0 && seen.count > 0)
            flush(&seen);
        putCounter(reply, counter + 1);
        const long long sentNs = realNs();
        send(link.fd, reply, sizeof reply, 0);
        if (seen.count < runFrames) {
            seen.arrival[seen.count] = stampOf(batch.stamp[0]);
            seen.sent[seen.count] = counter == 0 ? 0 : lastSent;
            ++seen.count;
        }
        lastSent = sentNs;
        if (counter == runFrames - 1) {
            flush(&seen);
            if (++done == runs)
                return 0;
        }
    }
    if (seen.count > 0)
        flush(&seen);
    return 0;
}
