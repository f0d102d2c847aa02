// A shared library that leaves a mark when it is loaded: its constructor
// writes the file named by SEALGATE_MARKER. Tests use it to prove that a
// refused token library was never opened.
#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void leaveMark() {
    if (const char* path = std::getenv("SEALGATE_MARKER")) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fputs("loaded\n", f);
            std::fclose(f);
        }
    }
}
