#include "proc/standard.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace proc {
namespace {

// A program with a file capability, started with standard output or error
// closed, finds it open already: the C library puts /dev/null there, read
// only. Output that cannot be written is taken as closed too.
bool closedFor(const fpga::Sys& sys, int fd)
{
    const int flags = sys.fcntl(fd, F_GETFL);
    if (flags == -1)
        return errno == EBADF;
    return fd != STDIN_FILENO && (flags & O_ACCMODE) == O_RDONLY && sys.close(fd) == 0;
}

}

int fillStandard(const fpga::Sys& sys)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (!closedFor(sys, fd))
            continue;
        // Taken as the lowest free descriptor: this one.
        if (sys.open("/dev/null", O_RDWR) == -1)
            return errno;
    }
    return 0;
}

// Nothing after the open needs a privilege: every capability goes, from the
// effective, permitted and inheritable sets (and with them the ambient one).
int dropPrivilege(const fpga::Sys& sys)
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return sys.capset(&header, none) == -1 ? errno : 0;
}

}
