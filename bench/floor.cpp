// The least any host can spend on this link: the programs' exchange with
// nothing synthesized, checked, timed or printed, each frame one blocking
// recv and each answer one send. Sends a 165-byte frame, then answers each
// of 1001 board replies, as a full run does.
#include "app/run.h"
#include "link/endpoint.h"
#include "link/frame.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>

int main()
{
    fpga::Link link{&fpga::linuxSys, -1, {}};
    int err;
    if (const char* call = fpga::catchStops(&link, &err)) {
        std::fprintf(stderr, "%s: %s\n", call, std::strerror(err));
        return 1;
    }
    int errs[fpga::openSteps];
    fpga::openLink(&link, errs, fpga::ifname);
    for (int step = 0; step < fpga::openSteps; ++step)
        if (errs[step] != 0) {
            std::fprintf(stderr, "%s: %s\n", fpga::openWords[step], std::strerror(errs[step]));
            return 1;
        }
    unsigned char sndbuf[fpga::sndlen] = {};
    unsigned char rcvbuf[fpga::rcvlen];
    std::memcpy(sndbuf, fpga::sndhead, fpga::headLen);
    send(link.fd, sndbuf, fpga::sndlen, 0);
    for (int seqno = 1; seqno <= app::budget + 1;) {
        const ssize_t len = recv(link.fd, rcvbuf, fpga::rcvlen, 0);
        if (len < 0)
            return 1;
        if (fpga::classify(rcvbuf, static_cast<int>(len)) != fpga::Kind::reply)
            continue;
        fpga::putCounter(sndbuf, seqno++);
        send(link.fd, sndbuf, fpga::sndlen, 0);
    }
    return 0;
}
