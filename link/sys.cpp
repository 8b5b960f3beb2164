#include "link/sys.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fpga {

// Named, so that a field moved in Sys cannot silently swap two calls.
const Sys linuxSys = {
    .socket = ::socket,
    .ioctl = [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
    .bind = ::bind,
    .setsockopt = ::setsockopt,
    .close = ::close,
    .send = ::send,
    .recvmmsg = [](int fd, mmsghdr* msgs, unsigned int n, int flags,
                   timespec* timeout) { return ::recvmmsg(fd, msgs, n, flags, timeout); },
    .poll = ::poll,
    .clock_gettime = ::clock_gettime,
    .sigaction = ::sigaction,
    .write = ::write,
    .fcntl = [](int fd, int cmd) { return ::fcntl(fd, cmd); },
    .open = [](const char* path, int flags) { return ::open(path, flags); },
    .getsockopt = ::getsockopt,
    .capset = [](__user_cap_header_struct* header,
                 const __user_cap_data_struct* data) { return static_cast<int>(::syscall(SYS_capset, header, data)); },
    .setitimer = [](int which, const itimerval* value,
                    itimerval* old) { return ::setitimer(static_cast<__itimer_which>(which), value, old); },
    .sendto = ::sendto,
    .recvmsg = ::recvmsg,
    .mmap = ::mmap,
    .munmap = ::munmap,
};

}
