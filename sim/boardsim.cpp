// The board's side of the link, for tests and demonstrations: answers every
// host frame with a reply and injects the faults it is told to.
#include "bits/bits.h"
#include "link/endpoint.h"
#include "link/frame.h"
#include "link/route.h"
#include "sim/options.h"
#include "sim/pcap.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <csignal>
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
constexpr int frameCap = 2048;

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
    sigset_t stops;  // SIGINT and SIGTERM, held back outside the waits
    bool stopped;    // a stop came while a reply was held back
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

// Holds a reply back for `us` microseconds. The stop signals are held back
// meanwhile, so a stop is taken here and ends the hold at once: returns
// whether one came.
bool pause(const Board& board, long us)
{
    const long long end = monotonicNs() + us * 1000ll;
    for (;;) {
        const long long left = end - monotonicNs();
        if (left <= 0)
            return false;
        const timespec span = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        if (sigtimedwait(&board.stops, nullptr, &span) > 0)
            return true;
        if (errno == EAGAIN)
            return false;
    }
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
        std::memcpy(payload, frame + payloadAt, len - payloadAt < synth::frameBytes ? len - payloadAt : synth::frameBytes);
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

void ignoreStop(int) {}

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

// Holds SIGINT and SIGTERM back except while waiting for a frame, where
// either ends the wait. Returns the call that failed, or nullptr.
const char* catchStops(sigset_t* waitMask, sigset_t* stops)
{
    struct sigaction action {};
    action.sa_handler = ignoreStop;  // no SA_RESTART: the wait must fail
    sigemptyset(stops);
    sigaddset(stops, SIGINT);
    sigaddset(stops, SIGTERM);
    if (sigprocmask(SIG_BLOCK, stops, waitMask) == -1)
        return "sigprocmask()";
    sigdelset(waitMask, SIGINT);
    sigdelset(waitMask, SIGTERM);
    if (sigaction(SIGINT, &action, nullptr) == -1 || sigaction(SIGTERM, &action, nullptr) == -1)
        return "sigaction()";
    return nullptr;
}

// Returns 1 when a frame is waiting, 0 after idleMs, -errno on a signal or failure.
int waitFrame(const Link& link, const sigset_t& waitMask, long idleMs)
{
    pollfd wait = {link.fd, POLLIN, 0};
    const timespec idle = {idleMs / 1000, idleMs % 1000 * 1000000};
    const int n = ppoll(&wait, 1, idleMs > 0 ? &idle : nullptr, &waitMask);
    return n < 0 ? -errno : n;
}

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
    board.link.stops = nullptr;
    prepare(&board);

    sigset_t waitMask;
    if (const char* call = catchStops(&waitMask, &board.stops)) {
        report(call, errno);
        return 1;
    }
    if (refuseUplink(board.link, options.interface))
        return 1;
    int errs[openSteps];
    openLink(&board.link, errs, options.interface, mac_fpga);
    bool failed = false;
    for (int step = 0; step < openSteps; ++step)
        if (errs[step] != 0) {
            report(openWords[step], errs[step]);
            failed = true;
        }
    if (failed)
        return 1;
    if (const int e = widenPeer(board.link)) {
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
        if (const int e = pthread_create(&streamer, nullptr, streamForeign, &board)) {
            report("pthread_create()", e);
            return 1;
        }

    std::printf("%s: answering on %s\n", sim::program, options.interface);
    std::fflush(stdout);
    unsigned char frame[frameCap];
    int status = 0;
    for (;;) {
        const int ready = waitFrame(board.link, waitMask, options.idleMs);
        if (ready == 0 || ready == -EINTR)
            break;
        const ssize_t len = ready < 0 ? -1 : ::recv(board.link.fd, frame, sizeof frame, 0);
        if (len < 0) {
            report(ready < 0 ? "ppoll()" : "recv()", ready < 0 ? -ready : errno);
            status = 1;
            break;
        }
        take(&board, frame, static_cast<int>(len));
        if (board.stopped)
            break;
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
    std::printf("host frames received: %ld\nreplies sent: %ld\nhost counters out of order: %ld\nforeign frames sent: %ld\n",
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
