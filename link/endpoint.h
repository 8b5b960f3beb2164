#pragma once

#include <csignal>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace fpga {

// Every system call the link makes goes through this table, so that a test
// can make any one of them fail.
struct Sys {
    int (*socket)(int domain, int type, int protocol);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*bind)(int fd, const sockaddr* addr, socklen_t len);
    int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
    int (*close)(int fd);
    ssize_t (*send)(int fd, const void* buf, size_t len, int flags);
    ssize_t (*recvmsg)(int fd, msghdr* msg, int flags);
    int (*ppoll)(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t* mask);
    int (*clock_gettime)(clockid_t clock, timespec* now);
    int (*sigaction)(int sig, const struct sigaction* act, struct sigaction* old);
    int (*sigprocmask)(int how, const sigset_t* set, sigset_t* old);
    ssize_t (*write)(int fd, const void* buf, size_t len);
};

extern const Sys linuxSys;

constexpr char ifname[] = "eth0";
constexpr int rcvbufSize = 4000;
constexpr int sndbufSize = 15000;

struct Link {
    const Sys* sys;
    int fd;
    sigset_t waitMask;  // the signal mask while waiting for a frame
};

// The last step asks for the kernel's receive timestamp of every frame; it
// is only tried on a socket that the earlier steps left open.
enum OpenStep { openSocket, openIndex, openBind, openRcvbuf, openSndbuf, openStamps, openSteps };

// What a failure of each open step is reported as.
extern const char* const openWords[openSteps];

// Holds SIGINT and SIGTERM back except while waiting for a frame, where
// either makes the wait fail with EINTR. Returns the call that failed, with
// its errno in *err, or nullptr.
const char* catchStops(Link* link, int* err);

// Opens the raw packet socket on interface `name` (the programs use
// ifname, the emulated board its own end of the link). Every step runs even when an
// earlier one failed; errs[step] is its errno, or 0. When the interface is
// not found or the bind fails the socket is closed again: an unbound packet
// socket would take frames from every interface.
void openLink(Link* link, int* errs, const char* name);

// Returns 0 or the errno of the failed send.
int sendFrame(const Link& link, const unsigned char* frame, int len);

// Waits for the next frame of any protocol and takes up to cap bytes of it.
// Returns its length, or -errno (-EINTR when a stop signal came). *arrivalUs
// is when it arrived on the monotonic clock, from the kernel's timestamp
// where there is one, or -errno if the clock failed.
int receiveFrame(unsigned char* frame, long long* arrivalUs, const Link& link, int cap);

// Monotonic time in microseconds, or -errno.
long long readClock(const Link& link);

// Writes all of text to fd (the report goes to standard output this way, a
// frame's text in one write). Returns 0 or errno.
int writeText(const Link& link, int fd, const char* text, int len);

}
