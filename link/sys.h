#pragma once

#include <csignal>
#include <ctime>
#include <linux/capability.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

namespace fpga {

// Every system call the programs make goes through this table, so that a
// test can make any one of them fail, or play the kernel behind it. Each
// returns what the call returns and leaves errno as the call does; the
// caller decides what is said.
struct Sys {
    int (*socket)(int domain, int type, int protocol);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*bind)(int fd, const sockaddr* addr, socklen_t len);
    int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
    int (*close)(int fd);
    ssize_t (*send)(int fd, const void* buf, size_t len, int flags);
    int (*recvmmsg)(int fd, mmsghdr* msgs, unsigned int n, int flags, timespec* timeout);
    int (*poll)(pollfd* fds, nfds_t nfds, int timeoutMs);
    int (*clock_gettime)(clockid_t clock, timespec* now);
    int (*sigaction)(int sig, const struct sigaction* act, struct sigaction* old);
    ssize_t (*write)(int fd, const void* buf, size_t len);
    int (*fcntl)(int fd, int cmd);
    int (*open)(const char* path, int flags);
    int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len);
    int (*capset)(__user_cap_header_struct* header, const __user_cap_data_struct* data);
    int (*setitimer)(int which, const itimerval* value, itimerval* old);
    // The route dump's request and answers (link/route.h).
    ssize_t (*sendto)(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen);
    ssize_t (*recvmsg)(int fd, msghdr* msg, int flags);
    // The receive ring's mapping (link/ring.h).
    void* (*mmap)(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t len);
};

extern const Sys linuxSys;

}
