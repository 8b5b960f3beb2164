#include "app/run.h"

#include "dump/dump.h"
#include "dump/text.h"
#include "synth/frame.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace app {
namespace {

constexpr char replyTitle[] = "received";
constexpr char foreignTitle[] = "wrong mac of fpga";
static_assert(dump::recordRow == fpga::recordBits);

// The whole text of one frame, written at once: its length line, then for a
// reply the status line, the title and a row for each record, or for a
// foreign frame the dump of its source address.
constexpr int lineText = 160;
constexpr int frameText = lineText + sizeof replyTitle + 1 + synth::slots * dump::rowText(fpga::recordBits);
static_assert(frameText >= lineText + dump::dataText(sizeof foreignTitle - 1, fpga::macLen));

// Standard output carries stdio's text (start-up, summary) and each frame's
// own write; whatever stdio holds goes out before anything that must follow it.
void report(const char* words, int err)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", words, std::strerror(err));
}

void send(const fpga::Link& link, const Run& run)
{
    if (const int err = fpga::sendFrame(link, run.sndbuf, fpga::sndlen))
        report("sendto()", err);
}

// The clocks cannot fail in practice; if they do, the gap reads 0.
long long checkTime(long long us, long long fallback)
{
    if (us >= 0)
        return us;
    report("clock_gettime()", static_cast<int>(-us));
    return fallback;
}

void print(const fpga::Link& link, const char* text, const char* end)
{
    if (const int err = fpga::writeText(link, STDOUT_FILENO, text, static_cast<int>(end - text)))
        report("write()", err);
}

char* putStatus(char* out, const Run& run, long long gap, bool inSequence)
{
    out = dump::putLong(out, static_cast<long>(gap), 5);
    *out++ = '\t';
    out = dump::putLong(out, run.prevCounter, 5);
    *out++ = '\t';
    out = dump::putLong(out, run.counter, 5);
    *out++ = '\t';
    out = dump::putLong(out, run.counter & 0xf, 0);
    *out++ = '\t';
    out = dump::putLong(out, run.seqno, 5);
    if (!inSequence) {
        *out++ = '\t';
        *out++ = '*';
    }
    *out++ = '\n';
    return out;
}

void start(Run* run, fpga::Link* link)
{
    int err;
    if (const char* call = fpga::catchStops(link, &err))
        report(call, err);
    std::memcpy(run->sndbuf, fpga::sndhead, fpga::headLen);
    int errs[fpga::openSteps];
    fpga::openLink(link, errs, fpga::ifname);
    for (int step = 0; step < fpga::openSteps; ++step)
        if (errs[step] != 0)
            report(fpga::openWords[step], errs[step]);
    run->seqno = 0;
    run->remaining = budget;
    run->wrongcnt = 0;
    run->prevCounter = 0;
    run->counter = 0;
    fpga::putCounter(run->sndbuf, run->seqno);
    synth::frameGen(run->sndbuf + fpga::payloadAt);
    dump::printBit("original data format", run->sndbuf + fpga::payloadAt, 0, synth::frameBits, dump::burstRow);
    // Read before the send: the reply can be queued, and stamped, before
    // the send returns.
    run->prevUs = checkTime(fpga::readClock(*link), 0);
    send(*link, *run);
    std::fflush(stdout);
}

}

Step takeFrame(Run* run, const fpga::Link& link, long long nowUs, int len)
{
    char text[frameText];
    char* out = dump::putLiteral(text, "received data length: ");
    out = dump::putLong(out, len, 0);
    *out++ = '\n';
    const fpga::Kind kind = fpga::classify(run->rcvbuf, len);
    if (kind == fpga::Kind::tooShort) {
        print(link, text, out);
        report("recvfrom():", EBADMSG);
        return Step::stop;
    }
    if (kind == fpga::Kind::foreign) {
        out = dump::putdata(out, foreignTitle, run->rcvbuf + fpga::sourceAt, fpga::macLen);
        print(link, text, out);
        return Step::skip;
    }
    // A short reply must not show what an earlier frame left behind.
    if (len < fpga::rcvlen)
        std::memset(run->rcvbuf + len, 0, fpga::rcvlen - len);
    run->prevCounter = run->counter;
    run->counter = fpga::getCounter(run->rcvbuf);
    run->seqno += 1;
    run->remaining -= 1;
    fpga::putCounter(run->sndbuf, run->seqno);
    const long long gap = nowUs - run->prevUs;
    run->prevUs = nowUs;
    const bool inSequence = fpga::follows(run->prevCounter, run->counter);
    if (!inSequence)
        run->wrongcnt += 1;
    out = putStatus(out, *run, gap, inSequence);
    out = dump::putBit(out, replyTitle, run->rcvbuf + fpga::payloadAt, 0, fpga::replyBits, dump::recordRow);
    print(link, text, out);
    return Step::answer;
}

int exchange(const fpga::Sys* sys)
{
    Run run;
    fpga::Link link{sys, -1, {}};
    start(&run, &link);
    int status = 1;
    for (;;) {
        if (run.remaining < 0) {
            status = 0;
            break;
        }
        long long arrival;
        const int len = fpga::receiveFrame(run.rcvbuf, &arrival, link, fpga::rcvlen);
        if (len < 0)
            break;
        const Step step = takeFrame(&run, link, checkTime(arrival, run.prevUs), len);
        if (step == Step::stop)
            break;
        if (step == Step::answer)
            send(link, run);
    }
    std::printf("the total number of wrong frames is:%d\n", run.wrongcnt);
    return status;
}

}
