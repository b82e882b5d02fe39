// Entry point of login; the program's work lives in the files beside this one.
#include <cstdio>

int main() {
    std::fprintf(stderr, "login: not built yet\n");
    return 1;
}
