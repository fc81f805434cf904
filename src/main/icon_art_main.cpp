// Build step: writes the program's pictures as C++ arrays of raw RGBA pixels.
#include <cstdio>
#include <fstream>
#include <string>

#include "main/icon_art.hpp"
#include "main/tray_icons.hpp"

namespace {

void write_array(std::ofstream& out, const char* name, int size,
                 std::optional<plumtide::shell::art::Rgb> dot) {
    auto pixels = plumtide::shell::art::draw_icon(size, dot);
    out << "constinit const std::array<std::uint8_t, " << pixels.size() << "> " << name << " = {\n";
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        out << static_cast<unsigned>(pixels[i]) << (i % 32 == 31 ? ",\n" : ",");
    }
    out << "};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
        return 2;
    }
    std::ofstream out(argv[1], std::ios::trunc);
    out << "// Generated at build time by plumtide_icon_art; do not edit.\n"
           "#include \"main/tray_icons.hpp\"\n\n"
           "namespace plumtide::shell::icons {\n\n";
    using namespace plumtide::shell;
    using namespace plumtide::shell::art;
    write_array(out, "tray_yellow", tray_icon_size, dot_yellow);
    write_array(out, "tray_green", tray_icon_size, dot_green);
    write_array(out, "tray_red", tray_icon_size, dot_red);
    write_array(out, "window_mark", window_icon_size, std::nullopt);
    out << "}  // namespace plumtide::shell::icons\n";
    return out.good() ? 0 : 1;
}
