#pragma once

#include "dump/dump.h"
#include "link/endpoint.h"
#include "link/frame.h"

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
    long long prevUs;  // when the previous reply arrived, or the first frame left
    int outErr;        // errno of the first output that failed, reported already; or 0
    int calm;          // receives in a row that took a lone reply
    int stopsErr;      // errno of the failed set-up of the stop signals, or 0
    bool silent;       // the link has been silent for silenceMs, and it was said
    long long drops;   // frames the kernel dropped for a full receive buffer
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

// Takes a received frame of `len` bytes that arrived at nowUs and updates
// the run; for a reply, sndbuf then carries the next host counter. A short
// reply is filled with zeros up to rcvlen.
void takeFrame(Taken* taken, Run* run, unsigned char* frame, long long nowUs, int len);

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
