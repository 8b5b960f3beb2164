#include "app/run.h"

#include "app/uplink.h"

#include "dump/text.h"
#include "proc/output.h"
#include "proc/standard.h"
#include "proc/stops.h"
#include "synth/frame.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace app {
namespace {

static_assert(dump::recordRow == fpga::recordBits);

enum class End { spent, ended, stopped };

void report(const char* words, int err)
{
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

// A report that cannot be written ends the run: the first failure is
// reported, and nothing after it.
void failOutput(Run* run, int err)
{
    if (run->outErr == 0)
        report("write()", err);
    run->outErr = err;
}

bool print(Run* run, const fpga::Link& link, const char* text, const char* end)
{
    if (end == text)
        return true;
    if (const int err = proc::writeText(*link.sys, link.stops, STDOUT_FILENO, text, static_cast<int>(end - text))) {
        failOutput(run, err);
        return false;
    }
    return true;
}

char* putStatus(char* out, const Taken& taken)
{
    out = dump::putLong(out, static_cast<long>(taken.gap), 5);
    *out++ = '\t';
    out = dump::putLong(out, taken.prevCounter, 5);
    *out++ = '\t';
    out = dump::putLong(out, taken.counter, 5);
    *out++ = '\t';
    // The counter's low nibble, 0 to 15: one digit or two, as "%d".
    const unsigned low = taken.counter & 0xf;
    if (low >= 10)
        *out++ = '1';
    *out++ = static_cast<char>('0' + low % 10);
    *out++ = '\t';
    out = dump::putLong(out, taken.seqno, 5);
    if (!taken.inSequence) {
        *out++ = '\t';
        *out++ = '*';
    }
    *out++ = '\n';
    return out;
}

// The bursts, the title and a row for each burst.
constexpr int startupText =
    synth::frameLines + sizeof "original data format:\n" + synth::slots * dump::rowText(dump::burstRow);

// What a blocking receive waits at most: the ring's is handed to poll()
// with each wait; the plain receive's is the socket's, changed only when it
// must be, since each change is a system call. A failure is reported once,
// and the limit is left as it is from then on.
void limitWait(Run* run, const fpga::Link& link, long long waitUs)
{
    // A limit of 0 would wait for ever; one that has passed already ends
    // the next wait at once.
    if (waitUs < 1)
        waitUs = 1;
    if (run->waitUs < 0 || waitUs == run->waitUs)
        return;
    if (run->rcvbuf.ring.base != nullptr) {
        run->waitUs = waitUs;
        return;
    }
    if (const int err = fpga::limitWait(link, waitUs)) {
        report("setsockopt(SO_RCVTIMEO)", err);
        run->waitUs = -1;
        return;
    }
    run->waitUs = waitUs;
}

constexpr long long silenceUs = fpga::silenceMs * 1000ll;

// Returns whether the run goes on: not when its start-up text could not be
// written, nor after a stop, so that no frame leaves after either.
bool start(Run* run, fpga::Link* link)
{
    run->outErr = 0;
    run->stopsErr = proc::catchStops(*link->sys, link->stops);
    if (run->stopsErr != 0)
        report("sigaction()", run->stopsErr);
    std::memcpy(run->sndbuf, fpga::sndhead, fpga::headLen);
    // No frame that the socket takes can have arrived before it was made;
    // a failed clock shows at the reading before the first send.
    const long long opening = proc::readClock(*link->sys);
    run->floorUs = opening > 0 ? opening : 0;
    int errs[fpga::openSteps];
    run->rcvbuf.ring.blocks = 1;
    fpga::openLink(link, errs, fpga::ifname, fpga::mac_host, &run->rcvbuf.ring);
    // The failures that follow are each the program's own words; this says
    // what they come of, and what to do about it.
    if (errs[fpga::openIndex] == ENODEV)
        std::fprintf(stderr,
                     "no interface %s here: lend the board's NIC under that name with "
                     "'burstloop-netns up NIC' (burstloop-netns(8))\n",
                     fpga::ifname);
    for (int step = 0; step < fpga::openSteps; ++step) {
        if (errs[step] == 0)
            continue;
        // The plain receive gives the same report, a microsecond or so
        // later a reply: the run goes on with it.
        if (fpga::ringStep(step))
            std::fprintf(stderr, "%s: %s; frames are taken without the receive ring\n", fpga::openWords[step],
                         std::strerror(errs[step]));
        else
            report(fpga::openWords[step], errs[step]);
    }
    run->waitUs = 0;
    if (link->fd >= 0)
        limitWait(run, *link, silenceUs);
    if (const int err = proc::dropPrivilege(*link->sys))
        report("capset()", err);
    run->silent = false;
    run->drops = 0;
    run->seqno = 0;
    run->remaining = budget;
    run->wrongcnt = 0;
    run->prevCounter = 0;
    run->counter = 0;
    run->prevNicNs = 0;
    run->prevLoNs = run->prevHiNs = 0;
    run->nicGaps = 0;
    run->kernelGaps = 0;
    fpga::putCounter(run->sndbuf, run->seqno);
    char text[startupText];
    char* out = synth::frameGen(run->sndbuf + fpga::payloadAt, text);
    out = dump::putBit(out, "original data format", run->sndbuf + fpga::payloadAt, 0, synth::frameBits, dump::burstRow);
    if (!print(run, *link, text, out) || fpga::stopped(*link))
        return false;
    fpga::prepareBatch(&run->rcvbuf);
    // Read before the send: the reply can be queued, and stamped, before
    // the send returns.
    run->prevUs = checkTime(proc::readClock(*link->sys), 0);
    run->quietFromUs = run->prevUs;
    run->prevLoNs = run->prevHiNs = run->prevUs * 1000;
    send(*link, *run);
    return true;
}

// Takes the frames of one receive. Each reply is answered as soon as its
// source and length are checked: its stamps, gap and sequence are for
// after the answers, and the text of them all goes out in one write. A stop
// is looked at just before each frame's answer: the frames from there on
// are neither answered nor shown, as if they had come after the run. A
// failure is reported after the text of the frame it belongs to. Returns
// the step of the last frame taken, or stop when the report could not be
// written.
Step takeBatch(Run* run, const fpga::Link& link, int count)
{
    Taken taken[fpga::batchFrames];
    fpga::Kind kinds[fpga::batchFrames];
    fpga::Batch& batch = run->rcvbuf;
    int n = 0;
    int answers = 0;
    while (n < count && run->remaining - answers >= 0) {
        const fpga::Kind kind = kinds[n] = fpga::classify(batch.frame[n], batch.len[n]);
        if (fpga::stopped(link))
            break;
        taken[n].sendErr = 0;
        if (kind == fpga::Kind::reply) {
            ++answers;
            fpga::putCounter(run->sndbuf, run->seqno + answers);
            taken[n].sendErr = fpga::sendFrame(link, run->sndbuf, fpga::sndlen);
        }
        ++n;
        if (kind == fpga::Kind::tooShort)
            break;
    }
    fpga::stampArrivals(&batch, link, n);
    Step last = Step::skip;
    for (int i = 0; i < n; ++i) {
        takeFrame(&taken[i], run, &batch, i, kinds[i]);
        last = taken[i].step;
    }
    char text[fpga::batchFrames * frameText];
    char* out = text;
    for (int i = 0; i < n; ++i) {
        out = putFrame(out, taken[i], batch.frame[i], batch.len[i]);
        if (taken[i].step == Step::stop || taken[i].sendErr != 0) {
            if (!print(run, link, text, out))
                return Step::stop;
            out = text;
            if (taken[i].step == Step::stop)
                report("recvfrom():", EBADMSG);
            else
                report("sendto()", taken[i].sendErr);
        }
    }
    return print(run, link, text, out) ? last : Step::stop;
}

// A plain receive that may take several frames looks for a second one even
// when none is queued, which costs as much as a third of what the host adds
// to a reply (a look at the ring's next slot costs next to nothing). While the link carries nothing but the exchange, one frame is
// taken at a time; the first frame that is not a lone reply turns batches
// back on, before the next receive.
constexpr int calmReceives = 8;

int receiveLimit(const Run& run)
{
    return run.calm >= calmReceives ? 1 : fpga::batchFrames;
}

// Adds what the kernel dropped since the last reading; a failed reading is
// reported once.
void countDrops(Run* run, const fpga::Link& link)
{
    if (link.fd < 0)
        return;
    const long long drops = fpga::takeDrops(link);
    if (drops >= 0) {
        run->drops += drops;
    } else if (run->drops >= 0) {
        report("getsockopt(PACKET_STATISTICS)", static_cast<int>(-drops));
        run->drops = -1;
    }
}

// Said once for each silence, so that an engineer at a board that stopped
// answering knows the run is alive and how to end it.
void sayStillWaiting(Run* run, const fpga::Link& link)
{
    countDrops(run, link);
    char dropped[64] = "";
    if (run->drops > 0)
        std::snprintf(dropped, sizeof dropped, "; %lld frames dropped by the kernel so far", run->drops);
    std::fprintf(stderr, "no frame from the board for %d s; still waiting (Ctrl-C ends the run with its summary)%s\n",
                 fpga::silenceMs / 1000, dropped);
}

// A wait that ended without a frame: the limit passed, or a signal that is
// not a stop (SIGSTOP and SIGCONT, a stray SIGALRM) cut it short. The
// silence is counted from the last frame, however often the wait was cut
// short, and said only when a wait that reached that second timed out: a
// process stopped for a while finds the frames that came meanwhile queued,
// and must not call that a silence. Until then the next wait ends when the
// second does.
void awaitSilence(Run* run, const fpga::Link& link, bool timedOut)
{
    if (run->silent)
        return;
    const long long now = proc::readClock(*link.sys);
    const long long quietUs = now - run->quietFromUs;
    if (timedOut && (now < 0 || quietUs >= silenceUs)) {
        sayStillWaiting(run, link);
        run->silent = true;
        limitWait(run, link, silenceUs);
    } else if (now >= 0) {
        limitWait(run, link, silenceUs - quietUs);
    }
}

End play(Run* run, const fpga::Link& link)
{
    run->calm = 0;
    for (;;) {
        if (run->remaining < 0)
            return End::spent;
        const int count = fpga::receiveFrames(&run->rcvbuf, link, receiveLimit(*run), run->waitUs);
        // A receive with a time limit is also cut short by SIGSTOP and
        // SIGCONT: only a stop signal ends the run.
        if (count == -EINTR && fpga::stopped(link))
            return End::stopped;
        if (count == -EINTR || count == -EAGAIN || count == -EWOULDBLOCK) {
            awaitSilence(run, link, count != -EINTR);
            continue;
        }
        if (count < 0) {
            report("recvfrom()", -count);
            return End::ended;
        }
        const Step last = takeBatch(run, link, count);
        run->calm = count == 1 && last == Step::answer ? run->calm + 1 : 0;
        if (last == Step::stop)
            return End::ended;
        run->silent = false;
        if (run->rcvbuf.seenUs >= 0)
            run->quietFromUs = run->rcvbuf.seenUs;
        // After the answers: a wait that was cut short left a shorter limit.
        if (run->waitUs != silenceUs)
            limitWait(run, link, silenceUs);
    }
}

// After a failed write the report is cut: the summary would not stand on
// a line of its own.
void summarize(Run* run, const fpga::Link& link)
{
    if (run->outErr != 0)
        return;
    char text[sizeof "the total number of wrong frames is:" + 12];
    char* out = dump::putLiteral(text, "the total number of wrong frames is:");
    out = dump::putLong(out, run->wrongcnt, 0);
    *out++ = '\n';
    print(run, link, text, out);
}

}

namespace {

// The gap since the previous reply (or the first frame's send), from the
// NIC's stamps where both replies carry one, and otherwise from the
// kernel's; never from stamps of two clocks.
long long timeReply(Run* run, const fpga::Batch& batch, int i)
{
    long long at = checkTime(batch.arrivalUs[i], run->prevUs);
    // Where the readings cannot tell the side of a step of the realtime
    // clock, the next gap runs from another carrying over of the stamp
    // than this one ends at (see fpga::kernelArrival).
    long long nextFrom = batch.arrivalUs[i] >= 0 ? batch.nextFromUs[i] : at;
    const long long seen = batch.seenUs >= 0 ? batch.seenUs : at;
    // An arrival that the clocks cannot have: the other carrying over where
    // that one can be, else timed as the frame is taken, so that whatever
    // moved the clocks shows in no gap after.
    if (at < run->floorUs)
        at = nextFrom = nextFrom >= run->floorUs ? nextFrom : seen;
    // A frame can be queued before the first send, by a board that sends
    // unprompted; it has no gap to show.
    long long gap = at > run->prevUs ? at - run->prevUs : 0;
    // What the program's own readings say of the arrival: after loNs (or
    // the previous reply), by hiNs.
    const long long hiNs = batch.hiNs >= 0 ? batch.hiNs : seen * 1000;
    const long long loNs = std::max(batch.loNs, run->floorUs * 1000);
    const long long nic = batch.nicNs[i];
    bool onNic = false;
    if (nic != 0 && run->prevNicNs != 0) {
        const long long nicGapNs = nic - run->prevNicNs;
        onNic = fpga::nicGapFits(nicGapNs, loNs - run->prevHiNs, hiNs - run->prevLoNs);
        if (onNic)
            gap = nicGapNs / 1000;
    }
    run->nicGaps += onNic;
    run->kernelGaps += !onNic;
    run->prevNicNs = nic;
    run->prevLoNs = loNs;
    run->prevHiNs = hiNs;
    run->prevUs = nextFrom;
    run->floorUs = nextFrom;
    return gap;
}

}

void takeFrame(Taken* taken, Run* run, fpga::Batch* batch, int i, fpga::Kind kind)
{
    unsigned char* frame = batch->frame[i];
    const int len = batch->len[i];
    if (kind == fpga::Kind::tooShort) {
        taken->step = Step::stop;
        return;
    }
    if (kind == fpga::Kind::foreign) {
        taken->step = Step::skip;
        return;
    }
    // A short reply must not show what an earlier frame left behind.
    if (len < fpga::rcvlen)
        std::memset(frame + len, 0, fpga::rcvlen - len);
    run->prevCounter = run->counter;
    run->counter = fpga::getCounter(frame);
    run->seqno += 1;
    run->remaining -= 1;
    taken->step = Step::answer;
    taken->gap = timeReply(run, *batch, i);
    taken->prevCounter = run->prevCounter;
    taken->counter = run->counter;
    taken->seqno = run->seqno;
    taken->inSequence = fpga::follows(run->prevCounter, run->counter);
    if (!taken->inSequence)
        run->wrongcnt += 1;
}

namespace {

// The length line of a frame read whole, as every reply is, the same on
// every reply: written out once, when the program is built.
struct LengthLine {
    char text[sizeof "received data length: " + 11];
    int len;
};

constexpr LengthLine makeWholeLine()
{
    LengthLine line{};
    constexpr char words[] = "received data length: ";
    int n = 0;
    for (; words[n] != '\0'; ++n)
        line.text[n] = words[n];
    int digits = 1;
    for (int v = fpga::rcvlen; v >= 10; v /= 10)
        ++digits;
    for (int i = digits, v = fpga::rcvlen; i > 0; --i, v /= 10)
        line.text[n + i - 1] = static_cast<char>('0' + v % 10);
    n += digits;
    line.text[n++] = '\n';
    line.len = n;
    return line;
}

constexpr LengthLine wholeLine = makeWholeLine();

}

char* putFrame(char* out, const Taken& taken, const unsigned char* frame, int len)
{
    if (len == fpga::rcvlen) {
        std::memcpy(out, wholeLine.text, wholeLine.len);
        out += wholeLine.len;
    } else {
        out = dump::putLiteral(out, "received data length: ");
        out = dump::putLong(out, len, 0);
        *out++ = '\n';
    }
    switch (taken.step) {
    case Step::stop:
        return out;
    case Step::skip:
        return dump::putdata(out, foreignTitle, frame + fpga::sourceAt, fpga::macLen);
    case Step::answer:
        break;
    }
    out = putStatus(out, taken);
    return dump::putBit(out, replyTitle, frame + fpga::payloadAt, 0, fpga::replyBits, dump::recordRow);
}

int exchange(const fpga::Sys* sys)
{
    Run run;
    proc::Stops stops{};
    fpga::Link link{sys, -1, &stops};
    // Before anything is opened: the socket must not become standard output.
    if (const int err = proc::fillStandard(*link.sys)) {
        report("open(/dev/null)", err);
        return 1;
    }
    // Not a frame, nor a membership, on the machine's own network.
    if (refuseUplink(link))
        return 1;
    const End end = start(&run, &link) ? play(&run, link) : End::ended;
    summarize(&run, link);
    countDrops(&run, link);
    if (run.drops > 0)
        std::fprintf(stderr, "%lld frames dropped by the kernel: its receive buffer was full\n", run.drops);
    // Said only where a NIC stamps in hardware: which clock timed the gaps.
    if (run.nicGaps > 0)
        std::fprintf(stderr, "%d gap%s timed by the NIC's clock, %d by the kernel's\n", run.nicGaps,
                     run.nicGaps == 1 ? "" : "s", run.kernelGaps);
    // `stops` ends with this frame; the handler must not reach it after. A
    // failure is reported once: the setting up said it already.
    if (const int err = proc::releaseStops(*link.sys); err != 0 && run.stopsErr == 0)
        report("sigaction()", err);
    return end == End::spent && !fpga::stopped(link) && run.outErr == 0 ? 0 : 1;
}

}
