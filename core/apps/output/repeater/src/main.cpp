#include <cstdio>

int main()
{
    std::fprintf(stderr, "framecast: not built yet\n");
    return 2;
}
