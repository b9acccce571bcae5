#include <cstdio>

int main()
{
    std::fprintf(stderr, "streamtap: not built yet\n");
    return 2;
}
