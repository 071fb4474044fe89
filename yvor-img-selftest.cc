/* The library's self-test: run from the directory in which it may create its scratch image. */
#include <cstdio>

int main()
{
    std::printf("self-test: the exported disk interface is not built yet\n");
    return 0;
}
