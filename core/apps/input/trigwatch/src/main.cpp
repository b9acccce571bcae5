#include <cstdio>

int main()
{
    std::fprintf(stderr, "trigwatch: not built yet\n");
    return 2;
}
