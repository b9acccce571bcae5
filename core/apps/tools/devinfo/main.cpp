#include <cstdio>

int main()
{
    std::fprintf(stderr, "devinfo: not built yet\n");
    return 2;
}
