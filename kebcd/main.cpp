// Entry point of kebcd; the program's work lives in the files beside this one.
#include <cstdio>

int main() {
    std::fprintf(stderr, "kebcd: not built yet\n");
    return 1;
}
