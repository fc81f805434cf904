// Build step: writes the URL handler's desktop entry for a program installed at a fixed path, the
// same entry the Link writes for itself when nothing installed one.
#include <cstdio>
#include <fstream>

#include "main/desktop_entry.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_FILE EXECUTABLE\n", argv[0]);
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << plumtide::shell::handler_entry_text(argv[2]);
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
