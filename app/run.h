#pragma once

#include "dump/dump.h"
#include "link/frame.h"
#include "link/ring.h"

namespace app {

// Replies answered after the first frame is budget + 1: the loop still runs
// while the budget is 0.
constexpr int budget = 1000;

struct Run {
    unsigned char sndbuf[fpga::sndlen];
    fpga::Batch rcvbuf;  // the frames of one receive
    int seqno;
    int remaining;
    int wrongcnt;
    int prevCounter;
    int counter;
    long long prevUs;    // when the previous reply arrived, or the first frame left
    long long floorUs;   // the earliest a reply can have arrived: the previous one, or the open
    long long prevLoNs;  // the program's readings around the previous reply's arrival (or the send)
    long long prevHiNs;
    long long prevNicNs;    // the NIC's stamp of the previous reply, or 0
    int nicGaps;            // gaps timed by the NIC's clock
    int kernelGaps;         // gaps timed by the kernel's stamps or the program's clock
    int outErr;             // errno of the first output that failed, reported already; or 0
    int calm;               // receives in a row that took a lone reply
    int stopsErr;           // errno of the failed set-up of the stop signals, or 0
    bool silent;            // the link has been silent for silenceMs, and it was said
    long long quietFromUs;  // when the last frame came, or the first frame left
    long long waitUs;       // what a wait lasts at most: handed to poll(), or the plain receive's socket limit
    long long drops;        // frames the kernel dropped for a full receive buffer
};

enum class Step { stop, skip, answer };

// What the run made of one frame, kept until its text is printed: the
// answer goes out before that.
struct Taken {
    Step step;
    long long gap;
    int prevCounter;
    int counter;
    int seqno;
    bool inSequence;
    int sendErr;  // errno of the answer's send, or 0
};

// Takes frame i of the last receive, of kind `kind`, and updates the run:
// the gap is timed by the NIC's stamps where this reply and the one before
// both carry one and the program's own readings allow their difference
// (fpga::nicGapFits), and otherwise on the monotonic clock, from the
// arrivals that stampArrivals worked out. A short reply is filled with
// zeros up to rcvlen.
void takeFrame(Taken* taken, Run* run, fpga::Batch* batch, int i, fpga::Kind kind);

constexpr char replyTitle[] = "received";
constexpr char foreignTitle[] = "wrong mac of fpga";

// Characters that putFrame writes at most: the length and status lines
// take at most lineText.
constexpr int lineText = 160;
constexpr int frameText = lineText + sizeof replyTitle + 1 + synth::slots * dump::rowText(fpga::recordBits);
static_assert(frameText >= lineText + dump::dataText(sizeof foreignTitle - 1, fpga::macLen));

// Writes the text of a taken frame: its length line, then for a reply the
// status line, the title and a row for each record, or for a foreign frame
// the dump of its source address.
char* putFrame(char* out, const Taken& taken, const unsigned char* frame, int len);

// The whole run: start-up, exchange and summary. Returns the exit status,
// 0 when the budget was spent and all of the report was written, 1 when
// the run ended early or its report could not be written.
int exchange(const fpga::Sys* sys);

}
