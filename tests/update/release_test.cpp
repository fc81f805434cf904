#include "main/update/release.hpp"

#include <gtest/gtest.h>

namespace plumtide::update {
namespace {

TEST(RunningPlatform, NamesSystemAndProcessor) {
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(running_platform(), "linux-x86_64");
#else
    EXPECT_NE(running_platform().find('-'), std::string_view::npos);
#endif
}

TEST(ParseRelease, TakesTheRunningPlatformsEntry) {
    const auto release = parse_release(R"({
        "version": "0.3.0", "notes": "Melhorias", "pub_date": "2025-01-02T03:04:05Z",
        "platforms": {
            "windows-x86_64": {"url": "https://h/w.exe", "signature": "W"},
            "linux-x86_64": {"url": "https://h/l.AppImage", "signature": "L"}
        },
        "url": "https://h/top", "signature": "T"})",
                                       "linux-x86_64");
    ASSERT_TRUE(release);
    EXPECT_EQ(*release,
              (Release{"0.3.0", "Melhorias", "2025-01-02T03:04:05Z", "https://h/l.AppImage", "L"}));
}

TEST(ParseRelease, TopLevelDownloadWithoutPlatforms) {
    const auto release = parse_release(
        R"({"version":"1.0.0","notes":null,"url":"https://h/f","signature":"S"})", "linux-x86_64");
    ASSERT_TRUE(release);
    EXPECT_EQ(*release, (Release{"1.0.0", std::nullopt, std::nullopt, "https://h/f", "S"}));
}

TEST(ParseRelease, RefusesUnusableDocuments) {
    const char* cases[] = {
        "",
        "{",
        "[]",
        R"("text")",
        R"({"version":"1.0.0","url":"https://h/f","signature":"S"} x)",
        R"({"url":"https://h/f","signature":"S"})",
        R"({"version":1,"url":"https://h/f","signature":"S"})",
        R"({"version":"1.0.0","signature":"S"})",
        R"({"version":"1.0.0","url":"https://h/f"})",
        R"({"version":"1.0.0","url":7,"signature":"S"})",
        R"({"version":"1.0.0","notes":5,"url":"https://h/f","signature":"S"})",
        R"({"version":"1.0.0","pub_date":{},"url":"https://h/f","signature":"S"})",
        // platforms present but without this platform: the top level does not stand in
        R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}},
            "url":"https://h/f","signature":"S"})",
        R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})",
        R"({"version":"1.0.0","platforms":{"linux-x86_64":"u"}})",
        R"({"version":"1.0.0","platforms":[]})",
        "{\"version\":\"1.0.0\xff\",\"url\":\"u\",\"signature\":\"s\"}",
    };
    for (const char* json : cases) {
        EXPECT_FALSE(parse_release(json, "linux-x86_64")) << json;
    }
}

}  // namespace
}  // namespace plumtide::update
