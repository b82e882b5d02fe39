// Entry point of kebtool; the program's work lives in the files beside this one.
#include <cstdio>

int main() {
    std::fprintf(stderr, "kebtool: not built yet\n");
    return 1;
}
