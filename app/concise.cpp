#include "app/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main()
{
    const int status = app::exchange(&fpga::linuxSys);
    // Nothing is left in stdio by now; what the close says is the last word
    // on the report.
    if (std::fclose(stdout) != 0) {
        std::fprintf(stderr, "close(): %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}
