// The least any host can spend on this link: the programs' exchange with
// nothing synthesized, checked or timed, each frame one blocking recv and
// each answer one send, on a socket opened as the programs open theirs.
// Sends a 165-byte frame, then answers each of 1001 board replies, as a
// full run does. With --write, each answer is followed by one write of a
// reply's text as the programs print it: the least a host that reports
// every reply can do. With --poll, each receive first looks without
// blocking for the programs' window, as theirs do. With --ring, the socket
// gets the programs' receive ring (PACKET_RX_RING, TPACKET_V2), set up as
// theirs is, and frames come through it: the next slot's status is looked
// at for the programs' window, then the socket is waited on in poll(), and
// the slot goes back to the kernel once its frame is answered and written.
#include "app/run.h"
#include "link/frame.h"
#include "link/ring.h"
#include "link/socket.h"
#include "link/sys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using fpga::Ring;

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

tpacket2_hdr* slotAt(const Ring& ring)
{
    return reinterpret_cast<tpacket2_hdr*>(ring.base + ring.next * fpga::slotBytes);
}

// The kernel writes the frame, then its status with release ordering; an
// acquire load of the status makes the frame's bytes visible behind it.
bool filled(const tpacket2_hdr* slot)
{
    return (__atomic_load_n(&slot->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) != 0;
}

// Looks at the next slot for the programs' window, then waits in poll().
// Returns the slot once the kernel has filled it, or nullptr.
tpacket2_hdr* takeSlot(int fd, const Ring& ring)
{
    tpacket2_hdr* slot = slotAt(ring);
    const long long end = nowNs() + fpga::pollWindowUs * 1000;
    do {
        if (filled(slot))
            return slot;
    } while (nowNs() < end);
    pollfd wait = {fd, POLLIN, 0};
    while (!filled(slot))
        if (poll(&wait, 1, -1) == -1 && errno != EINTR)
            return nullptr;
    return slot;
}

// Everything read from the slot is read before the kernel may fill it again.
void handBack(tpacket2_hdr* slot, Ring* ring)
{
    __atomic_store_n(&slot->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    ring->next = (ring->next + 1) % fpga::ringSlots;
}

}

int main(int argc, char** argv)
{
    bool reporting = false, polling = false, ringed = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--write") == 0) {
            reporting = true;
        } else if (std::strcmp(argv[i], "--poll") == 0) {
            polling = true;
        } else if (std::strcmp(argv[i], "--ring") == 0) {
            ringed = true;
        } else {
            std::fputs("usage: floor [--write] [--poll | --ring]\n", stderr);
            return 2;
        }
    }
    if (polling && ringed) {
        std::fputs("usage: floor [--write] [--poll | --ring]\n", stderr);
        return 2;
    }
    fpga::Link link{&fpga::linuxSys, -1, nullptr};
    int errs[fpga::openSteps];
    Ring ring{};
    fpga::openLink(&link, errs, fpga::ifname, fpga::mac_host, ringed ? &ring : nullptr);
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
        tpacket2_hdr* slot = nullptr;
        const unsigned char* frame = rcvbuf;
        ssize_t len;
        if (ringed) {
            if ((slot = takeSlot(link.fd, ring)) == nullptr)
                return 1;
            frame = reinterpret_cast<const unsigned char*>(slot) + slot->tp_mac;
            len = slot->tp_snaplen;
        } else {
            len = polling ? pollRecv(link.fd, rcvbuf) : recv(link.fd, rcvbuf, fpga::rcvlen, 0);
            if (len < 0)
                return 1;
        }
        const bool answered = fpga::classify(frame, static_cast<int>(len)) == fpga::Kind::reply;
        if (answered) {
            fpga::putCounter(sndbuf, seqno++);
            send(link.fd, sndbuf, fpga::sndlen, 0);
            if (reporting && write(STDOUT_FILENO, text, textLen) != static_cast<ssize_t>(textLen))
                return 1;
        }
        if (slot != nullptr)
            handBack(slot, &ring);
    }
    return 0;
}
