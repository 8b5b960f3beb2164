#include "app/run.h"
#include "proc/stops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char help[] = "usage: " PROGRAM " [--help | --version]\n"
                        "Sends one TDMA frame of eight GSM bursts (3GPP TS 45.002) to the board on eth0,\n"
                        "then answers each of 1001 replies from 00:00:00:00:00:01 with the same frame\n"
                        "under the next host counter, checking that the board's counter follows by one,\n"
                        "timing the reply and printing its records; at the end it prints how many\n"
                        "replies were out of sequence. burstloop fills the bursts' data bits from\n"
                        "rand(), burstloop-zero with zeros. A run takes no options and reads no\n"
                        "configuration; Ctrl-C ends it with its summary.\n"
                        "\n"
                        "Exit status: 0 when all 1001 replies were answered and the report written,\n"
                        "1 when the run ended early, 2 for a bad argument. See " PROGRAM "(1).\n";

constexpr char version[] = PROGRAM " " VERSION "\n";

// Prints text to standard output and says how the process ends.
int say(const char* text)
{
    if (std::fputs(text, stdout) == EOF || std::fclose(stdout) != 0) {
        std::fprintf(stderr, "write(): %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

}

int main(int argc, char** argv)
{
    // A reader that leaves, of the report or of any line of the program's,
    // gets a failed write, reported as such, not a death by a signal.
    if (const int err = proc::ignoreBrokenPipe(fpga::linuxSys))
        std::fprintf(stderr, "sigaction(): %s\n", std::strerror(err));
    // Nothing is opened or sent for an argument.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        return say(help);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return say(version);
    if (argc > 1) {
        std::fputs("usage: " PROGRAM " [--help | --version]\n", stderr);
        return 2;
    }
    const int status = app::exchange(&fpga::linuxSys);
    // Nothing is left in stdio by now; what the close says is the last word
    // on the report.
    if (std::fclose(stdout) != 0) {
        std::fprintf(stderr, "close(): %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}
