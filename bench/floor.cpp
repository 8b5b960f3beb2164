// The least any host can spend on this link: the programs' exchange with
// nothing synthesized, checked or timed, each frame one blocking recv and
// each answer one send, on a socket opened as the programs open theirs.
// Sends a 165-byte frame, then answers each of 1001 board replies, as a
// full run does. With --write, each answer is followed by one write of a
// reply's text as the programs print it: the least a host that reports
// every reply can do. With --poll, each receive first looks without
// blocking for the programs' window, as theirs do.
#include "app/run.h"
#include "link/ring.h"
#include "link/frame.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

namespace {

long long nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000ll + t.tv_nsec;
}

ssize_t pollRecv(int fd, unsigned char* rcvbuf)
{
    const long long end = nowNs() + fpga::pollWindowUs * 1000;
    do {
        const ssize_t len = recv(fd, rcvbuf, fpga::rcvlen, MSG_DONTWAIT);
        if (len >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return len;
    } while (nowNs() < end);
    return recv(fd, rcvbuf, fpga::rcvlen, 0);
}

}

int main(int argc, char** argv)
{
    bool reporting = false, polling = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--write") == 0) {
            reporting = true;
        } else if (std::strcmp(argv[i], "--poll") == 0) {
            polling = true;
        } else {
            std::fputs("usage: floor [--write] [--poll]\n", stderr);
            return 2;
        }
    }
    fpga::Link link{&fpga::linuxSys, -1, nullptr};
    int errs[fpga::openSteps];
    fpga::openLink(&link, errs, fpga::ifname, fpga::mac_host);
    for (int step = 0; step < fpga::openSteps; ++step)
        if (errs[step] != 0) {
            std::fprintf(stderr, "%s: %s\n", fpga::openWords[step], std::strerror(errs[step]));
            return 1;
        }
    unsigned char sndbuf[fpga::sndlen] = {};
    unsigned char rcvbuf[fpga::rcvlen] = {};
    std::memcpy(sndbuf, fpga::sndhead, fpga::headLen);
    std::memcpy(rcvbuf + fpga::sourceAt, fpga::mac_fpga, fpga::macLen);
    const app::Taken reply = {app::Step::answer, 12, 41, 42, 42, true, 0};
    char text[app::frameText];
    const size_t textLen = app::putFrame(text, reply, rcvbuf, fpga::rcvlen) - text;
    send(link.fd, sndbuf, fpga::sndlen, 0);
    for (int seqno = 1; seqno <= app::budget + 1;) {
        const ssize_t len = polling ? pollRecv(link.fd, rcvbuf) : recv(link.fd, rcvbuf, fpga::rcvlen, 0);
        if (len < 0)
            return 1;
        if (fpga::classify(rcvbuf, static_cast<int>(len)) != fpga::Kind::reply)
            continue;
        fpga::putCounter(sndbuf, seqno++);
        send(link.fd, sndbuf, fpga::sndlen, 0);
        if (reporting && write(STDOUT_FILENO, text, textLen) != static_cast<ssize_t>(textLen))
            return 1;
    }
    return 0;
}
