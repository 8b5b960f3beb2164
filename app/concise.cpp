#include "app/run.h"

#include <cstdio>

int main()
{
    // One write per reply wherever the report goes; the run flushes after
    // each reply and before every error report.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    return app::exchange(&fpga::linuxSys);
}
