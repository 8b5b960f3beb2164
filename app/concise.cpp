#include "app/run.h"

int main()
{
    return app::exchange(&fpga::linuxSys);
}
