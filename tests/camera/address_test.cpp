// Which addresses may reach FFmpeg, how the RTSPS address is made, and FFmpeg's command line.
#include <gtest/gtest.h>

#include "camera/camera.hpp"

namespace plumtide::camera {
namespace {

TEST(PlainHost, AcceptsHostNamesAndAddressesOnly) {
    struct Case {
        std::string address;
        bool plain;
    };
    const std::vector<Case> cases = {
        {"192.168.1.20", true},
        {"printer-3.lan", true},
        {"printer.local.", true},
        {"x1c", true},
        {"fe80::1", true},
        {"::1", true},
        {"", false},
        {"printer.lan:554", false},  // a port would be a second one
        {"host/evil", false},        // a path
        {"user@host", false},        // userinfo
        {"[::1]", false},
        {"fe80::1%eth0", false},  // zone id
        {"a..b", false},
        {"-printer", false},
        {"printer lan", false},
        {"host?x=1", false},
        {"host#frag", false},
        {"printer\n.lan", false},
        {std::string(64, 'a') + ".lan", false},  // label longer than 63
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_plain_host(c.address), c.plain) << "'" << c.address << "'";
    }
}

TEST(RtspsUrl, EncodesTheCodeAndBracketsIpv6) {
    struct Case {
        std::string address;
        std::string code;
        std::optional<std::string> url;
    };
    const std::vector<Case> cases = {
        {"192.168.1.20", "12345678", "rtsps://bblp:12345678@192.168.1.20:322/streaming/live/1"},
        {"printer.lan", "a@b:c/d", "rtsps://bblp:a%40b%3Ac%2Fd@printer.lan:322/streaming/live/1"},
        {"10.0.0.2", "x%y z?#~._-",
         "rtsps://bblp:x%25y%20z%3F%23~._-@10.0.0.2:322/streaming/live/1"},
        {"10.0.0.2", "caf\xC3\xA9", "rtsps://bblp:caf%C3%A9@10.0.0.2:322/streaming/live/1"},
        {"fd00::5", "abc", "rtsps://bblp:abc@[fd00::5]:322/streaming/live/1"},
        {"evil.example/x?", "abc", std::nullopt},
        {"a@evil.example", "abc", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rtsps_url(c.address, c.code, 322), c.url) << c.address << " / " << c.code;
    }
}

TEST(FfmpegArguments, AreTheSeventeenInOrder) {
    const std::vector<std::string> expected = {"-hide_banner",
                                               "-loglevel",
                                               "error",
                                               "-rtsp_transport",
                                               "tcp",
                                               "-i",
                                               "URL",
                                               "-an",
                                               "-vf",
                                               "fps=5,scale='min(1280,iw)':-2",
                                               "-q:v",
                                               "6",
                                               "-f",
                                               "image2pipe",
                                               "-vcodec",
                                               "mjpeg",
                                               "-"};
    EXPECT_EQ(ffmpeg_arguments("URL"), expected);
}

}  // namespace
}  // namespace plumtide::camera
