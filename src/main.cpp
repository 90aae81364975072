// The program's entry point. The start-up itself lives in lib/ so the driver shares it.
#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::puts("Kestrelbloom Manager " KB_VERSION);
    return 0;
}
