#include "sim/options.h"

#include "link/frame.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

const char usage[] = "usage: burstloop-boardsim [options]\n"
                     "Answers every frame from 00:00:00:00:00:02 on the interface with a board reply:\n"
                     "source 00:00:00:00:00:01, a 24-bit counter, and eight 160-bit records, record r\n"
                     "holding the 12-bit value 32*r + (counter & 31) and the 148 bits of timeslot r of\n"
                     "the frame it answers.\n"
                     "\n"
                     "  --interface NAME     the board's end of the link, 1 to 15 characters (default board0)\n"
                     "  --start N            counter of the first reply, 0 to 16777215 (default 1)\n"
                     "  --skip N             reply N carries the counter one further than due\n"
                     "  --repeat N           reply N carries the previous reply's counter again\n"
                     "  --delay N:US         hold reply N back US microseconds, 0 to 60000000\n"
                     "  --delay-all US       hold every reply back US microseconds, 0 to 60000000\n"
                     "  --foreign N:COUNT    send COUNT frames from 02:00:00:00:00:03 before reply N,\n"
                     "                       1 to 1000000\n"
                     "  --cut N:LEN          send only the first LEN bytes of reply N, 14 (the Ethernet\n"
                     "                       header) to 177\n"
                     "  --short-after N      after reply N, send a 41-byte frame from the board's address\n"
                     "  --stop-after N       answer nothing after reply N\n"
                     "  --idle-timeout MS    end after MS milliseconds without a host frame, 1 to 86400000\n"
                     "  --foreign-rate R     send R foreign frames a second, evenly spread, all along,\n"
                     "                       1 to 1000000\n"
                     "  --pcap FILE          write every frame sent and received to FILE (pcap format)\n"
                     "  --times FILE         write the monotonic time (ns) each reply left, a line each\n"
                     "  --help               this text\n"
                     "  --version            the version\n"
                     "\n"
                     "Numbers are plain decimal digits. A reply N counts from 1 for the first reply, up\n"
                     "to 2^40. Options that name a reply may be given several times. At the end it prints the\n"
                     "host frames received, the replies sent and the host counters out of order.\n";

namespace {

constexpr long maxReply = 1L << 40;
constexpr long maxDelayUs = 60000000;
constexpr long maxIdleMs = 86400000;
constexpr long maxForeign = 1000000;
constexpr long maxForeignRate = 1000000;

const char* const plainOptions[] = {
    "--interface", "--start", "--delay-all", "--idle-timeout", "--foreign-rate", "--pcap", "--times",
};

// Plain decimal digits only: strtol alone would take blanks, signs and "-0".
bool readNumber(long* value, const char* text, long low, long high)
{
    if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text))
        return false;
    char* end;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// "N:VALUE", both decimal.
bool readPair(long* reply, long* value, const char* text, long low, long high)
{
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr || colon - text > 20)
        return false;
    char first[21];
    std::memcpy(first, text, colon - text);
    first[colon - text] = '\0';
    return readNumber(reply, first, 1, maxReply) && readNumber(value, colon + 1, low, high);
}

// A fault given as "N" takes its reply number in [low, maxReply]; one given
// as "N:VALUE" takes its value in [low, high].
struct Spec {
    const char* name;
    Fault fault;
    bool pair;
    long low;
    long high;
};

const Spec faults[] = {
    {"--skip", Fault::skip, false, 1, 0},
    {"--repeat", Fault::repeat, false, 1, 0},
    {"--delay", Fault::delay, true, 0, maxDelayUs},
    {"--foreign", Fault::foreign, true, 1, maxForeign},
    {"--cut", Fault::cut, true, fpga::headLen, fpga::rcvlen},
    {"--short-after", Fault::shortAfter, false, 1, 0},
    {"--stop-after", Fault::stopAfter, false, 1, 0},
};

}

Parse parseOptions(Options* options, char* message, int argc, const char* const* argv)
{
    std::strcpy(options->interface, "board0");
    options->start = 1;
    options->delayAllUs = 0;
    options->idleMs = 0;
    options->pcap = nullptr;
    options->times = nullptr;
    options->foreignRate = 0;
    options->count = 0;
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        if (std::strcmp(name, "--help") == 0)
            return Parse::help;
        if (std::strcmp(name, "--version") == 0)
            return Parse::version;
        const Spec* spec = nullptr;
        for (const Spec& s : faults)
            if (std::strcmp(name, s.name) == 0)
                spec = &s;
        bool known = spec != nullptr;
        for (const char* plain : plainOptions)
            known = known || std::strcmp(name, plain) == 0;
        if (!known) {
            std::snprintf(message, messageLen, "unknown option: %.100s", name);
            return Parse::bad;
        }
        if (i + 1 == argc) {
            std::snprintf(message, messageLen, "%s needs a value", name);
            return Parse::bad;
        }
        const char* value = argv[++i];
        bool ok = true;
        if (std::strcmp(name, "--interface") == 0) {
            ok = *value != '\0' && std::strlen(value) <= maxName;
            if (ok)
                std::strcpy(options->interface, value);
        } else if (std::strcmp(name, "--start") == 0) {
            ok = readNumber(&options->start, value, 0, fpga::counterMask);
        } else if (std::strcmp(name, "--delay-all") == 0) {
            ok = readNumber(&options->delayAllUs, value, 0, maxDelayUs);
        } else if (std::strcmp(name, "--idle-timeout") == 0) {
            ok = readNumber(&options->idleMs, value, 1, maxIdleMs);
        } else if (std::strcmp(name, "--foreign-rate") == 0) {
            ok = readNumber(&options->foreignRate, value, 1, maxForeignRate);
        } else if (std::strcmp(name, "--pcap") == 0) {
            ok = *value != '\0';
            options->pcap = value;
        } else if (std::strcmp(name, "--times") == 0) {
            ok = *value != '\0';
            options->times = value;
        } else if (options->count == maxInjections) {
            std::snprintf(message, messageLen, "more than %d faults", maxInjections);
            return Parse::bad;
        } else {
            Injection& in = options->injections[options->count++];
            in.fault = spec->fault;
            in.value = 0;
            ok = spec->pair ? readPair(&in.reply, &in.value, value, spec->low, spec->high)
                            : readNumber(&in.reply, value, spec->low, maxReply);
        }
        if (!ok) {
            std::snprintf(message, messageLen, "bad value for %s: %.100s", name, value);
            return Parse::bad;
        }
    }
    return Parse::run;
}

}
