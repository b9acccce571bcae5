#include <cstdio>

int main()
{
    std::fprintf(stderr, "server: not built yet\n");
    return 2;
}
