// The update host's release document, as any host on the way could serve it.
#include <string>

#include "fuzz_check.hpp"
#include "main/update/release.hpp"
#include "main/update/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plumtide;
    const std::string_view text = fuzz::as_text(data, size);
    for (const std::string_view platform :
         {std::string_view("linux-x86_64"), update::running_platform(), std::string_view()}) {
        const auto release = update::parse_release(text, platform);
        if (!release) {
            continue;
        }
        fuzz::check(text.size() <= update::release_document_limit, "document above the limit read");
        fuzz::check(update::parse_release(text, platform) == release,
                    "the same document reads differently");
        // The offered version is compared with ours; any text must be safe to try.
        if (const auto offered = update::parse_semver(release->version)) {
            const auto ours = update::parse_semver("0.2.1");
            fuzz::check(ours.has_value(), "our own version does not parse");
            const auto order = update::compare_semver(*offered, *ours);
            fuzz::check(update::compare_semver(*ours, *offered) == (0 <=> order),
                        "versions compare unevenly");
        }
    }
    return 0;
}
