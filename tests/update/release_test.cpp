/*
 * Tests for reading an update host's release document: which download entry is chosen, which
 * members must be strings, and which documents are refused outright. parse_release takes the JSON
 * text and a platform name and returns an optional Release. Whole Release values are compared, so
 * absent or null notes and pub_date come back as nullopt. running_platform names the system and
 * the processor, joined by a dash.
 */
#include "main/update/release.hpp"

#include <gtest/gtest.h>

namespace plumtide::update {
namespace {

TEST(RunningPlatform, NamesSystemAndProcessor) {
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(running_platform(), "linux-x86_64");
#else
    // On other systems only the dash between system and processor is required.
    EXPECT_NE(running_platform().find('-'), std::string_view::npos);
#endif
}

TEST(ParseRelease, TakesTheRunningPlatformsEntry) {
    // The document holds both a matching platforms entry and a top-level url and signature. The
    // platform entry wins, so the expected download is the linux URL with signature L, not the
    // top-level one.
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
    // Without a platforms object, the top-level url and signature are the download, and a null
    // notes reads as absent.
    const auto release = parse_release(
        R"({"version":"1.0.0","notes":null,"url":"https://h/f","signature":"S"})", "linux-x86_64");
    ASSERT_TRUE(release);
    EXPECT_EQ(*release, (Release{"1.0.0", std::nullopt, std::nullopt, "https://h/f", "S"}));
}

TEST(ParseRelease, NumbersNobodyReadsAreIgnored) {
    struct Case {
        const char* json;
        Release expected;
    };
    // Numbers beyond any integer type, and values that overflow a double to plus or minus
    // infinity, are accepted here. This includes a duplicated key, as long as they sit in members
    // the parser never reads and the text stays valid JSON.
    const Case cases[] = {
        {R"({"version":"1.0.0","size":100000000000000000000,"url":"https://h/f","signature":"S"})",
         {"1.0.0", std::nullopt, std::nullopt, "https://h/f", "S"}},
        {R"({"version":"1.0.0","min":-100000000000000000000,"notes":null,"platforms":{)"
         R"("windows-x86_64":{"url":"u","signature":"s","size":1e400},)"
         R"("linux-x86_64":{"url":"https://h/l","signature":"L","size":-1e400}},"x":[1e400]})",
         {"1.0.0", std::nullopt, std::nullopt, "https://h/l", "L"}},
        {R"({"version":"1.0.0","x":1e400,"x":-1e400,"url":"https://h/f","signature":"S"})",
         {"1.0.0", std::nullopt, std::nullopt, "https://h/f", "S"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_release(c.json, "linux-x86_64"), c.expected) << c.json;
    }
}

TEST(ParseRelease, RefusesUnusableDocuments) {
    // Any of these makes the whole parse fail rather than yield a partial Release. The causes are:
    // anything but a single JSON object, trailing text after it, a missing or non-string required
    // member, a non-string optional member, a platform entry that lacks its signature or is not an
    // object, platforms that is not an object, and a string byte that is not valid UTF-8.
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
        // a number in a member that is read is refused as any other non-string
        R"({"version":100000000000000000000,"url":"https://h/f","signature":"S"})",
        R"({"version":"1.0.0","notes":1e400,"url":"https://h/f","signature":"S"})",
        R"({"version":"1.0.0","url":"https://h/f","signature":-100000000000000000000})",
        R"({"version":"1.0.0","platforms":{"linux-x86_64":1e400}})",
        // members nobody reads must still be JSON
        R"({"version":"1.0.0","url":"https://h/f","signature":"S","size":01})",
        R"({"version":"1.0.0","url":"https://h/f","signature":"S","size":[1e400,]})",
        R"({"version":"1.0.0","url":"https://h/f","signature":"S","size":"\x"})",
    };
    for (const char* json : cases) {
        EXPECT_FALSE(parse_release(json, "linux-x86_64")) << json;
    }
}

}  // namespace
}  // namespace plumtide::update
