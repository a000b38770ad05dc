// selectcap_probe: prints how many descriptors a select() set can hold.
#include <sys/select.h>

#include <cstdio>

int main()
{
    // FD_SETSIZE is a plain int constant; it is never negative.
    std::printf("FD_SETSIZE=%u\n", static_cast<unsigned>(FD_SETSIZE));
    return 0;
}
