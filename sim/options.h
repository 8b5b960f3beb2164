#pragma once

namespace sim {

enum class Fault { skip, repeat, delay, foreign, cut, shortAfter, stopAfter };

struct Injection {
    Fault fault;
    long reply;  // 1 for the first reply
    long value;  // microseconds, frames or bytes, as the fault needs
};

constexpr int maxInjections = 64;
constexpr int maxName = 15;

struct Options {
    char interface[maxName + 1];
    long start;         // counter of the first reply
    long delayAllUs;    // every reply held back this long
    long idleMs;        // end after this long without a host frame; 0 waits for a signal
    const char* pcap;   // capture file, or nullptr
    const char* times;  // file for the send time of every reply, or nullptr
    long foreignRate;   // foreign frames a second, evenly spread; 0 for none
    int count;
    Injection injections[maxInjections];
};

// The installed name, which every line of the board's own begins with.
constexpr char program[] = "burstloop-boardsim";

enum class Parse { run, help, version, bad };

constexpr int messageLen = 160;

// Fills *options from the command line; on Parse::bad, message (messageLen
// bytes) says what was wrong, naming the option.
Parse parseOptions(Options* options, char* message, int argc, const char* const* argv);

extern const char usage[];

}
