// The board's side of the link, for tests and demonstrations: answers every
// host frame with a reply and injects the faults it is told to.
#include "bits/bits.h"
#include "link/frame.h"
#include "link/ring.h"
#include "link/route.h"
#include "proc/stops.h"
#include "sim/options.h"
#include "sim/pcap.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>

namespace {

using namespace fpga;

constexpr unsigned char hostMac[macLen] = {0, 0, 0, 0, 0, 2};
constexpr unsigned char foreignMac[macLen] = {2, 0, 0, 0, 0, 3};
constexpr int recordBytes = recordBits / 8;
static_assert(recordBits % 8 == 0);
constexpr int foreignLen = 60;
constexpr int shortLen = minFrame - 1;

struct Board {
    const sim::Options* options;
    Link link;
    sim::Capture capture;
    std::FILE* times;
    unsigned char reply[rcvlen];
    unsigned char foreign[foreignLen];
    unsigned char payload[synth::frameBytes];  // the host payload the records show
    bool havePayload;
    long hostFrames;
    long replies;
    long outOfOrder;
    std::atomic<long> foreignSent;
    std::atomic<bool> done;
    int nextHost;  // host counter due next
    int counter;   // board counter of the last reply
    bool silent;
    proc::Stops stops;
    bool stopped;  // a stop came while a reply was held back
    Batch batch;   // the frames of one receive
};

void report(const char* words, int err)
{
    std::fprintf(stderr, "%s: %s: %s\n", sim::program, words, std::strerror(err));
}

long faultValue(const Board& board, sim::Fault fault, long reply, long none)
{
    long value = none;
    for (int i = 0; i < board.options->count; ++i) {
        const sim::Injection& in = board.options->injections[i];
        if (in.fault == fault && in.reply == reply)
            value = in.value;
    }
    return value;
}

bool hasFault(const Board& board, sim::Fault fault, long reply)
{
    return faultValue(board, fault, reply, -1) != -1;
}

void send(Board* board, const unsigned char* frame, int len)
{
    if (const int err = sendFrame(board->link, frame, len))
        report("send()", err);
    sim::writeFrame(&board->capture, frame, len);
}

long long monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000ll + now.tv_nsec;
}

// Holds a reply back for `us` microseconds; a stop ends the hold at once
// (the sleep is cut short by it, or by its tick): returns whether one came.
bool pause(const Board& board, long us)
{
    const long long end = monotonicNs() + us * 1000ll;
    while (!proc::stopped(&board.stops)) {
        if (us <= 0 || monotonicNs() >= end)
            return false;
        const timespec at = {static_cast<time_t>(end / 1000000000), static_cast<long>(end % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    return true;
}

// Record r: the value 32 r + (counter & 31) in its first 12 bits, then the
// 148 bits of timeslot r of the host payload.
void writeRecords(Board* board)
{
    unsigned char stream[replyBits] = {};
    for (int r = 0; r < synth::slots; ++r)
        for (int k = 0; k < synth::burstBits; ++k)
            stream[r * recordBits + valueBits + k] =
                static_cast<unsigned char>(bits::readBits(board->payload, r * synth::burstBits + k, 1));
    bits::packBits(board->reply + payloadAt, stream, replyBits);
}

void writeValues(Board* board)
{
    for (int r = 0; r < synth::slots; ++r) {
        const unsigned v = 32 * r + (board->counter & 31);
        unsigned char* record = board->reply + payloadAt + r * recordBytes;
        record[0] = static_cast<unsigned char>(v);
        record[1] = static_cast<unsigned char>((record[1] & 0xf0) | (v >> 8));
    }
}

void answer(Board* board, const unsigned char* frame, int len)
{
    const long n = board->replies + 1;
    const long start = board->options->start;
    const int due = n == 1 ? static_cast<int>(start) : (board->counter + 1) & counterMask;
    if (hasFault(*board, sim::Fault::skip, n))
        board->counter = (due + 1) & counterMask;
    else if (!hasFault(*board, sim::Fault::repeat, n) || n == 1)
        board->counter = due;

    for (long i = faultValue(*board, sim::Fault::foreign, n, 0); i > 0; --i, ++board->foreignSent)
        send(board, board->foreign, foreignLen);
    if (pause(*board, board->options->delayAllUs + faultValue(*board, sim::Fault::delay, n, 0))) {
        board->stopped = true;
        return;
    }

    unsigned char payload[synth::frameBytes] = {};
    if (len > payloadAt)
        std::memcpy(payload, frame + payloadAt,
                    len - payloadAt < synth::frameBytes ? len - payloadAt : synth::frameBytes);
    if (!board->havePayload || std::memcmp(payload, board->payload, sizeof payload) != 0) {
        std::memcpy(board->payload, payload, sizeof payload);
        board->havePayload = true;
        writeRecords(board);
    }
    putCounter(board->reply, board->counter);
    writeValues(board);
    // Taken just before the send, recorded after it: a write of the times
    // file must not fall between the two.
    const long long sentNs = monotonicNs();
    send(board, board->reply, static_cast<int>(faultValue(*board, sim::Fault::cut, n, rcvlen)));
    if (board->times != nullptr)
        std::fprintf(board->times, "%lld\n", sentNs);
    board->replies = n;

    if (hasFault(*board, sim::Fault::shortAfter, n))
        send(board, board->reply, shortLen);
    if (hasFault(*board, sim::Fault::stopAfter, n))
        board->silent = true;
}

void take(Board* board, const unsigned char* frame, int len)
{
    sim::writeFrame(&board->capture, frame, len);
    if (len < headLen || std::memcmp(frame + sourceAt, hostMac, macLen) != 0)
        return;
    ++board->hostFrames;
    const int host = len >= payloadAt ? getCounter(frame) : -1;
    if (host != board->nextHost)
        ++board->outOfOrder;
    board->nextHost = (host + 1) & counterMask;
    if (!board->silent)
        answer(board, frame, len);
}

// Sends foreign frames at options->foreignRate a second on deadlines of
// their own, so that the stream stays even whatever the replies do. A sleep
// overshoots by tens of microseconds, so the last stretch before each
// deadline is spun; a stream that fell more than a millisecond behind
// starts afresh rather than burst.
void* streamForeign(void* arg)
{
    Board* board = static_cast<Board*>(arg);
    constexpr long long spinNs = 100000;
    const long long period = 1000000000ll / board->options->foreignRate;
    long long due = monotonicNs();
    while (!board->done.load(std::memory_order_relaxed)) {
        due += period;
        long long now = monotonicNs();
        if (now - due > 1000000)
            due = now;
        if (due - now > spinNs) {
            const long long wake = due - spinNs;
            const timespec at = {wake / 1000000000, wake % 1000000000};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        }
        while (monotonicNs() < due)
            ;
        if (const int err = sendFrame(board->link, board->foreign, foreignLen))
            report("send()", err);
        ++board->foreignSent;
    }
    return nullptr;
}

// The board sends up to a million foreign frames a second: never on the
// machine's own network. Returns whether it must not start, having said why.
bool refuseUplink(const Link& link, const char* name)
{
    DefaultRoute route;
    RouteFailure failure;
    const int found = findDefaultRoute(link, name, &route, &failure);
    if (found < 0)
        std::fprintf(stderr, "%s: cannot tell whether %s carries a default route, so nothing was sent: %s: %s\n",
                     sim::program, name, failure.call, std::strerror(failure.err));
    if (found <= 0)
        return found < 0;
    char text[routeText];
    const int len = static_cast<int>(putRoute(text, route) - text);
    std::fprintf(stderr,
                 "%s: %s carries a default route (%.*s): it is this machine's own network, not a bench link, "
                 "and nothing was sent; give the emulated board a NIC of its own, lent with "
                 "'burstloop-netns --netns NAME up NIC' (burstloop-netns(8))\n",
                 sim::program, name, len, text);
    return true;
}

// Starts the thread with the stop signals and their tick held back, so
// that they reach the thread that waits for frames.
int startThread(pthread_t* thread, void* (*run)(void*), void* arg)
{
    sigset_t held, old;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &held, &old);
    const int err = pthread_create(thread, nullptr, run, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
}

// What a wait for frames lasts at most with no idle time: for ever, in
// practice.
constexpr long long foreverUs = 1ll << 50;

void prepare(Board* board)
{
    std::memcpy(board->reply, hostMac, macLen);
    std::memcpy(board->reply + sourceAt, mac_fpga, macLen);
    board->reply[headLen - 2] = 0;
    board->reply[headLen - 1] = 0;
    std::memset(board->foreign, 0, foreignLen);
    std::memcpy(board->foreign, hostMac, macLen);
    std::memcpy(board->foreign + sourceAt, foreignMac, macLen);
    board->foreign[headLen - 2] = 0x88;  // local experimental EtherType
    board->foreign[headLen - 1] = 0xb5;
}

int serve(const sim::Options& options)
{
    Board board{};
    board.options = &options;
    board.link.sys = &linuxSys;
    board.link.fd = -1;
    board.link.stops = &board.stops;
    prepare(&board);

    if (const int e = proc::catchStops(linuxSys, &board.stops)) {
        report("sigaction()", e);
        return 1;
    }
    if (refuseUplink(board.link, options.interface))
        return 1;
    int errs[openSteps];
    board.batch.ring.blocks = peerRingBlocks;
    openLink(&board.link, errs, options.interface, mac_fpga, &board.batch.ring);
    bool failed = false;
    for (int step = 0; step < openSteps; ++step)
        if (errs[step] != 0) {
            report(openWords[step], errs[step]);
            failed = true;
        }
    if (failed)
        return 1;
    prepareBatch(&board.batch);
    if (const int e = widenPeer(board.link, &board.batch.ring)) {
        report("setsockopt()", e);
        return 1;
    }
    if (options.pcap != nullptr)
        if (const int e = sim::openCapture(&board.capture, options.pcap)) {
            report(options.pcap, e);
            return 1;
        }

    if (options.times != nullptr && (board.times = std::fopen(options.times, "w")) == nullptr) {
        report(options.times, errno);
        return 1;
    }
    pthread_t streamer;
    if (options.foreignRate > 0)
        if (const int e = startThread(&streamer, streamForeign, &board)) {
            report("pthread_create()", e);
            return 1;
        }

    std::printf("%s: answering on %s\n", sim::program, options.interface);
    std::fflush(stdout);
    int status = 0;
    const long long idleUs = options.idleMs > 0 ? options.idleMs * 1000ll : foreverUs;
    if (board.link.fd >= 0)
        limitWait(board.link, idleUs);
    while (!board.stopped) {
        const int count = receiveFrames(&board.batch, board.link, batchFrames, idleUs);
        if (count == -EAGAIN || count == -EWOULDBLOCK || proc::stopped(&board.stops))
            break;
        if (count == -EINTR)
            continue;
        if (count < 0) {
            report("recv()", -count);
            status = 1;
            break;
        }
        for (int i = 0; i < count && !board.stopped; ++i)
            take(&board, board.batch.frame[i], board.batch.len[i]);
    }
    if (options.foreignRate > 0) {
        board.done = true;
        pthread_join(streamer, nullptr);
    }
    if (board.times != nullptr && std::fclose(board.times) != 0) {
        report(options.times, errno);
        status = 1;
    }
    if (const int e = sim::closeCapture(&board.capture)) {
        report(options.pcap, e);
        status = 1;
    }
    std::printf(
        "host frames received: %ld\nreplies sent: %ld\nhost counters out of order: %ld\nforeign frames sent: %ld\n",
        board.hostFrames, board.replies, board.outOfOrder, board.foreignSent.load());
    return status;
}

constexpr char version[] = "burstloop-boardsim " VERSION "\n";

// Prints text to standard output and says how the process ends.
int say(const char* text)
{
    // A reader that has gone gives a failed write, not a death by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    if (std::fputs(text, stdout) == EOF || std::fclose(stdout) != 0) {
        std::fprintf(stderr, "%s: write(): %s\n", sim::program, std::strerror(errno));
        return 1;
    }
    return 0;
}

}

int main(int argc, char** argv)
{
    sim::Options options;
    char message[sim::messageLen];
    switch (sim::parseOptions(&options, message, argc, argv)) {
    case sim::Parse::help:
        return say(sim::usage);
    case sim::Parse::version:
        return say(version);
    case sim::Parse::bad:
        std::fprintf(stderr, "%s: %s (see --help)\n", sim::program, message);
        return 2;
    case sim::Parse::run:
        break;
    }
    return serve(options);
}
