// The message a second start hands to the running Link over the single-instance socket: any local
// process of the user can send these bytes, in pieces of any size.
#include <string>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "main/instance_frames.hpp"

namespace {

using namespace plumtide;
using shell::decode_handover;
using shell::Malformed;
using shell::NeedMore;
using Arguments = std::vector<std::string>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    const auto decoded = decode_handover(input);
    if (const auto* args = std::get_if<Arguments>(&decoded)) {
        fuzz::check(args->size() <= shell::max_handover_arguments, "too many arguments accepted");
        // One layout per message: the sender's encoding of the arguments is these very bytes.
        fuzz::check(shell::encode_handover(*args) == input, "decoded arguments encode otherwise");
        // The Link decides on what arrived so far: a message cut short must wait, never be
        // refused or taken for a shorter one.
        for (const std::size_t cut : {std::size_t{0}, size / 2, size - 1}) {
            if (cut < size) {
                fuzz::check(std::holds_alternative<NeedMore>(decode_handover(input.substr(0, cut))),
                            "a cut message is not waited for");
            }
        }
    } else if (std::holds_alternative<NeedMore>(decoded)) {
        // The buffer of a peer that keeps sending stays bounded.
        fuzz::check(size <= shell::max_handover_bytes, "waits for more past the size limit");
    } else {
        // Refused stays refused: more bytes never make it a message.
        std::string longer(input);
        longer.push_back('\0');
        fuzz::check(std::holds_alternative<Malformed>(decode_handover(longer)),
                    "a refused message becomes acceptable with more bytes");
    }
    return 0;
}
