/*
 * Tests the settings layer: parsing and rendering the settings JSON record, trimming a pairing
 * link token, the settings and token files kept in one directory, and how that directory is chosen
 * from the environment. Table tests feed text to parse_settings and parse_link_token and compare
 * the result with an expected record or nullopt. File tests each work in a fresh TempDir. They
 * write or spoil settings.json and link-token by hand, then check what the load, save, token and
 * is_paired calls return, which permissions result, and that no stray files remain. Failures are
 * forced with a directory where a file belongs, a FIFO, and a lowered file-size limit.
 */
#include "config/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace plumtide::config {
namespace {
namespace fs = std::filesystem;

// A fresh directory under the temporary folder, removed with everything in it.
class TempDir {
  public:
    // mkdtemp fills in the trailing XXXXXX of the writable pattern buffer in place and creates the
    // directory with mode 0700, so path_ takes the completed name.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "plumtide-settings-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    // Copying is deleted so that a single destructor runs remove_all on the directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Binary mode keeps \r\n and NUL bytes intact, so byte-for-byte comparisons against rendered text
// hold.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const fs::path& path, std::string_view content) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the caller's next step.
    std::ofstream(path, std::ios::binary) << content;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits; a
// directory with st_mode 040700 yields 0700. EXPECT is used because ASSERT cannot appear in a
// function that returns a value.
unsigned permissions_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Names in a directory, to see that a failed write left no temporary behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator order is unspecified, so the names are sorted before being compared with
    // a sorted expected vector.
    std::ranges::sort(names);
    return names;
}

// Builds a default record with only the server set, the expected value for several accepting
// cases.
StoredSettings with_server(std::string server) {
    StoredSettings settings;
    settings.server = std::move(server);
    return settings;
}

// --- parse_settings ---

struct ParseCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* name;
    std::string text;
    // nullopt means parse_settings must reject the text.
    std::optional<StoredSettings> expected;
};

TEST(ParseSettings, Table) {
    // 2^64-1 in decimal, joined into the JSON text because raw string literals cannot interpolate.
    const std::string max_u64 = "18446744073709551615";
    StoredSettings full;
    full.server = "https://plumtide.app";
    // Aggregate order is version, then unix time.
    full.terms = {"2024-05", 1717171717};
    full.hosts = {{"01P00A000000001", "192.168.1.20"}, {"SER", "printer.lan"}};

    StoredSettings largest_time;
    // Must equal the value of max_u64 above, so the largest 64-bit time is accepted exactly.
    largest_time.terms.accepted_at_unix = UINT64_MAX;

    StoredSettings zero_time;
    // Set explicitly because the default leaves the time absent (rendered as null), so a parsed 0
    // has to compare unequal to StoredSettings{}.
    zero_time.terms.accepted_at_unix = 0;

    StoredSettings last_host;
    last_host.hosts = {{"S", "second"}};

    StoredSettings escaped;
    escaped.server = "a\"b\\c\n\xC3\xA7";

    // Cases before the blank line must parse and cases after it must fail. Together they require a
    // terms object, validate members nobody reads just as strictly, reject repeats of known
    // members even when spelt with an escape, and keep the last address for a repeated host
    // serial. accepted_at_unix must be a plain non-negative integer: 18446744073709551615 is
    // accepted, one more is rejected, and so are 1.0, 1e3 and -0.
    const ParseCase cases[] = {
        {"everything",
         R"({"server":"https://plumtide.app","terms":{"accepted_version":"2024-05",)"
         R"("accepted_at_unix":1717171717},"hosts":{"01P00A000000001":"192.168.1.20",)"
         R"("SER":"printer.lan"}})",
         full},
        {"empty terms is enough", R"({"terms":{}})", StoredSettings{}},
        {"nulls mean absent",
         R"({"server":null,"terms":{"accepted_version":null,"accepted_at_unix":null}})",
         StoredSettings{}},
        {"white space around", " \r\n\t{\"terms\":{}} \n", StoredSettings{}},
        {"members in any order", R"({"hosts":{},"terms":{},"server":"x"})", with_server("x")},
        {"server kept exactly", R"({"server":"  HTTPS://X/ ","terms":{}})",
         with_server("  HTTPS://X/ ")},
        {"escapes resolved", R"({"server":"a\"b\\c\n\u00e7","terms":{}})", escaped},
        {"escaped member name", R"({"s\u0065rver":"x","terms":{}})", with_server("x")},
        {"largest unix time", R"({"terms":{"accepted_at_unix":)" + max_u64 + "}}", largest_time},
        {"zero unix time", R"({"terms":{"accepted_at_unix":0}})", zero_time},
        {"other members ignored at both levels, repeated too",
         R"({"x":1,"x":[{"y":null}],"terms":{"z":{"a":1},"z":-1.5},"server":"x","w":"w"})",
         with_server("x")},
        {"serial written twice keeps its last address",
         R"({"terms":{},"hosts":{"S":"first","S":"second"}})", last_host},
        {"integer beyond 64 bits in an unread member",
         R"({"terms":{},"server":"https://plumtide.app","note":100000000000000000000})",
         with_server("https://plumtide.app")},
        {"numbers out of range in unread members at both levels, repeated too",
         R"({"n":-100000000000000000000,"terms":{"e":1e400,"e":-1e400,"f":1e-400},)"
         R"("x":[1e400,{"y":100000000000000000000}]})",
         StoredSettings{}},

        {"empty object has no terms", "{}", std::nullopt},
        {"no terms, server ignored", R"({"server":"x"})", std::nullopt},
        {"empty text", "", std::nullopt},
        {"not an object", R"([{"terms":{}}])", std::nullopt},
        {"string at top", R"("terms")", std::nullopt},
        {"trailing content", R"({"terms":{}} x)", std::nullopt},
        {"second object", R"({"terms":{}}{})", std::nullopt},
        {"trailing NUL", std::string("{\"terms\":{}}\0", 13), std::nullopt},
        {"byte order mark", "\xEF\xBB\xBF{\"terms\":{}}", std::nullopt},
        {"invalid UTF-8 in a string", "{\"terms\":{},\"server\":\"\xFF\"}", std::nullopt},
        {"invalid UTF-8 in an ignored member", "{\"terms\":{},\"x\":\"\xC0\xAF\"}", std::nullopt},
        {"lone surrogate escape", R"({"terms":{},"server":"\ud800"})", std::nullopt},
        {"cut short", R"({"terms":{})", std::nullopt},
        {"terms null", R"({"terms":null})", std::nullopt},
        {"terms array", R"({"terms":[]})", std::nullopt},
        {"server number", R"({"server":1,"terms":{}})", std::nullopt},
        {"server false", R"({"server":false,"terms":{}})", std::nullopt},
        {"version number", R"({"terms":{"accepted_version":2}})", std::nullopt},
        {"unix time negative", R"({"terms":{"accepted_at_unix":-1}})", std::nullopt},
        {"unix time minus zero", R"({"terms":{"accepted_at_unix":-0}})", std::nullopt},
        {"unix time minus zero escaped name", R"({"t\u0065rms":{"accepted_at_unix":-0 }})",
         std::nullopt},
        {"unix time fraction", R"({"terms":{"accepted_at_unix":1.5}})", std::nullopt},
        {"unix time whole fraction", R"({"terms":{"accepted_at_unix":1.0}})", std::nullopt},
        {"unix time exponent", R"({"terms":{"accepted_at_unix":1e3}})", std::nullopt},
        {"unix time above 2^64-1", R"({"terms":{"accepted_at_unix":18446744073709551616}})",
         std::nullopt},
        {"unix time string", R"({"terms":{"accepted_at_unix":"1"}})", std::nullopt},
        {"unix time below -2^63", R"({"terms":{"accepted_at_unix":-100000000000000000000}})",
         std::nullopt},
        {"unix time 1e400", R"({"terms":{"accepted_at_unix":1e400}})", std::nullopt},
        {"server integer beyond 64 bits", R"({"server":100000000000000000000,"terms":{}})",
         std::nullopt},
        {"host address 1e400", R"({"terms":{},"hosts":{"S":1e400}})", std::nullopt},
        {"terms twice beside a huge number", R"({"terms":{},"n":100000000000000000000,"terms":{}})",
         std::nullopt},
        {"leading zero in an unread member", R"({"terms":{},"x":01})", std::nullopt},
        {"point without digits in an unread member", R"({"terms":{},"x":1.})", std::nullopt},
        {"exponent without digits in an unread member", R"({"terms":{},"x":1e})", std::nullopt},
        {"trailing comma in an unread member", R"({"terms":{},"x":[1e400,]})", std::nullopt},
        {"missing colon in an unread member", R"({"terms":{},"x":{"a" 1}})", std::nullopt},
        {"misspelt literal in an unread member", R"({"terms":{},"x":nul})", std::nullopt},
        {"bad escape in an unread member", R"({"terms":{},"x":"\x"})", std::nullopt},
        {"raw control character in an unread string", "{\"terms\":{},\"x\":\"a\tb\"}",
         std::nullopt},
        {"hosts null", R"({"terms":{},"hosts":null})", std::nullopt},
        {"hosts array", R"({"terms":{},"hosts":[]})", std::nullopt},
        {"host address number", R"({"terms":{},"hosts":{"S":1}})", std::nullopt},
        {"host address null", R"({"terms":{},"hosts":{"S":null}})", std::nullopt},
        {"server twice", R"({"server":"a","server":"a","terms":{}})", std::nullopt},
        {"terms twice", R"({"terms":{},"terms":{}})", std::nullopt},
        {"hosts twice", R"({"terms":{},"hosts":{},"hosts":{}})", std::nullopt},
        {"version twice", R"({"terms":{"accepted_version":null,"accepted_version":null}})",
         std::nullopt},
        {"unix time twice", R"({"terms":{"accepted_at_unix":1,"accepted_at_unix":1}})",
         std::nullopt},
        {"duplicate through an escape", R"({"terms":{},"terms":{},"\u0074erms":{}})", std::nullopt},
    };
    for (const auto& c : cases) {
        // Tags any failure with the case name, since all cases share one EXPECT.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_settings(c.text), c.expected);
    }
}

// --- render_settings ---

TEST(RenderSettings, DefaultsByteForByte) {
    // Fixes the layout: two-space indent, members in the order server, terms, hosts, absent values
    // as null, an empty hosts map as {} on one line, and no trailing newline.
    EXPECT_EQ(render_settings(StoredSettings{}),
              "{\n"
              "  \"server\": null,\n"
              "  \"terms\": {\n"
              "    \"accepted_version\": null,\n"
              "    \"accepted_at_unix\": null\n"
              "  },\n"
              "  \"hosts\": {}\n"
              "}");
}

TEST(RenderSettings, EverythingSetByteForByte) {
    StoredSettings settings;
    settings.server = "https://plumtide.app";
    // The quotes inside the version must come out escaped, and UINT64_MAX as its full decimal
    // form.
    settings.terms = {"v\"2\"", UINT64_MAX};
    // std::map orders hosts by key, so A1 is rendered before B\2; the tab is escaped as \t while
    // the non-ASCII bytes are written raw.
    settings.hosts = {{"A1", "192.168.1.20"}, {"B\\2", "impressora-ção\t"}};
    EXPECT_EQ(render_settings(settings),
              "{\n"
              "  \"server\": \"https://plumtide.app\",\n"
              "  \"terms\": {\n"
              "    \"accepted_version\": \"v\\\"2\\\"\",\n"
              "    \"accepted_at_unix\": 18446744073709551615\n"
              "  },\n"
              "  \"hosts\": {\n"
              "    \"A1\": \"192.168.1.20\",\n"
              "    \"B\\\\2\": \"impressora-ção\\t\"\n"
              "  }\n"
              "}");
}

TEST(RenderSettings, ReadsBackAsTheSameRecord) {
    StoredSettings settings;
    settings.server = "http://localhost:8080";
    // Checks that an absent version and a zero time both survive the round trip as distinct
    // states.
    settings.terms = {std::nullopt, 0};
    // The empty address and the control bytes 0x01 and 0x1f must be escaped on output, because the
    // parser rejects raw control characters in strings.
    settings.hosts = {{"S", ""}, {"\x01", "\x1f"}};
    EXPECT_EQ(parse_settings(render_settings(settings)), settings);
}

// --- parse_link_token ---

TEST(ParseLinkToken, Table) {
    // White space is trimmed from both ends but kept inside; text that is empty after trimming, or
    // that is not valid UTF-8, gives nullopt.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"tok-123", "tok-123"},
        {"tok-123\r\n", "tok-123"},
        {" \t tok 123 \n", "tok 123"},
        {"\xC2\xA0tok\xE2\x80\xA8", "tok"},      // no-break space, line separator
        {"\xE2\x80\x8Btok", "\xE2\x80\x8Btok"},  // zero-width space is no white space
        {"", std::nullopt},
        {"  \r\n\n \t", std::nullopt},
        {"tok\xFF", std::nullopt},
        {"\xC0\xAFtok", std::nullopt},
    };
    for (const auto& [bytes, expected] : cases) {
        // PrintToString shows the input bytes escaped, so a failing case can be identified.
        EXPECT_EQ(parse_link_token(bytes), expected) << testing::PrintToString(std::string(bytes));
    }
}

// --- files ---

TEST(SettingsFiles, NothingStoredReadsAsUnpairedAndCreatesNothing) {
    // Everything goes under a parent that does not exist, to prove that reading and removing never
    // create directories.
    TempDir temp;
    const fs::path dir = temp.path() / "missing" / "app.plumtide.link";
    EXPECT_EQ(load_settings(dir), StoredSettings{});
    EXPECT_EQ(read_link_token(dir), std::nullopt);
    EXPECT_FALSE(is_paired(dir));
    // Removing a token that was never written must neither fail nor create anything.
    remove_link_token(dir);
    EXPECT_FALSE(fs::exists(temp.path() / "missing"));
}

TEST(SettingsFiles, SaveCreatesPrivateDirectoriesAndWritesExactText) {
    TempDir temp;
    const fs::path dir = temp.path() / "a" / "b" / "app.plumtide.link";
    const StoredSettings settings = with_server("https://plumtide.app");
    // save_settings returns a std::error_code, which converts to false on success.
    ASSERT_FALSE(save_settings(dir, settings));
    EXPECT_EQ(read_file(dir / "settings.json"), render_settings(settings));
    EXPECT_EQ(load_settings(dir), settings);
    for (const fs::path& created : {temp.path() / "a", temp.path() / "a" / "b", dir}) {
        // Each directory the save had to create gets mode 0700, not just the last one.
        EXPECT_EQ(permissions_of(created), 0700u) << created;
    }
    // Only settings.json remains, so no temporary file from the write was left behind.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"settings.json"});
}

TEST(SettingsFiles, ExistingDirectoryIsUsedAsItIs) {
    TempDir temp;
    // Widened first so the test can see that save_settings leaves an existing directory's mode
    // alone.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    ASSERT_FALSE(save_settings(temp.path(), StoredSettings{}));
    EXPECT_EQ(permissions_of(temp.path()), 0755u);
}

TEST(SettingsFiles, TokenIsOwnerOnlyAndWrittenAsGiven) {
    TempDir temp;
    const fs::path dir = temp.path() / "app.plumtide.link";
    ASSERT_FALSE(write_link_token(dir, "secret-token"));
    EXPECT_EQ(read_file(dir / "link-token"), "secret-token");
    // The token is readable by the owner only, and its new parent directory is 0700.
    EXPECT_EQ(permissions_of(dir / "link-token"), 0600u);
    EXPECT_EQ(permissions_of(dir), 0700u);
    EXPECT_EQ(read_link_token(dir), "secret-token");

    // A replaced token is owner-only as well, even when the old file was not.
    ASSERT_EQ(::chmod((dir / "link-token").c_str(), 0644), 0);
    // Rewritten after the file was widened to 0644; the mode must come back as 0600.
    ASSERT_FALSE(write_link_token(dir, "second"));
    EXPECT_EQ(read_file(dir / "link-token"), "second");
    EXPECT_EQ(permissions_of(dir / "link-token"), 0600u);
}

TEST(SettingsFiles, TokenFileIsTrimmedOnReading) {
    TempDir temp;
    // Written by hand, so read_link_token is shown to apply the same trimming as parse_link_token.
    write_file(temp.path() / "link-token", "tok\r\n");
    EXPECT_EQ(read_link_token(temp.path()), "tok");
    // A file holding only white space counts as no token.
    write_file(temp.path() / "link-token", " \r\n  \n");
    EXPECT_EQ(read_link_token(temp.path()), std::nullopt);
}

TEST(SettingsFiles, UnusableSettingsFileLoadsAsDefaults) {
    TempDir temp;
    // The fractional time makes the whole text invalid, so even the valid server is dropped and
    // defaults load instead of a partial record.
    write_file(temp.path() / "settings.json", R"({"server":"x","terms":{"accepted_at_unix":1.5}})");
    EXPECT_EQ(load_settings(temp.path()), StoredSettings{});
    fs::remove(temp.path() / "settings.json");
    // A directory under the settings file's name is unreadable as a file and also loads as
    // defaults.
    fs::create_directory(temp.path() / "settings.json");
    EXPECT_EQ(load_settings(temp.path()), StoredSettings{});
}

// Pairing needs both a non-blank token and a settings file that parses with a server present.
TEST(SettingsFiles, PairedNeedsTokenAndServer) {
    struct Case {
        const char* name;
        std::optional<std::string> token_file;
        std::optional<std::string> settings_file;
        bool paired;
    };
    const Case cases[] = {
        {"both", "tok", R"({"server":"https://plumtide.app","terms":{}})", true},
        {"no token", std::nullopt, R"({"server":"https://plumtide.app","terms":{}})", false},
        {"blank token", " \n", R"({"server":"https://plumtide.app","terms":{}})", false},
        {"no server member", "tok", R"({"terms":{}})", false},
        {"server null", "tok", R"({"server":null,"terms":{}})", false},
        {"server but no terms", "tok", R"({"server":"https://plumtide.app"})", false},
        {"integer beyond 64 bits in a member nobody reads", "tok",
         R"({"terms":{},"server":"https://plumtide.app","note":100000000000000000000})", true},
        {"no settings file", "tok", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case keeps files from one case out of the next.
        TempDir temp;
        if (c.token_file) {
            write_file(temp.path() / "link-token", *c.token_file);
        }
        if (c.settings_file) {
            write_file(temp.path() / "settings.json", *c.settings_file);
        }
        EXPECT_EQ(is_paired(temp.path()), c.paired);
    }
}

// Whether is_paired opens settings.json, seen through a FIFO in its place: the FIFO's
// writer is let in by the first reader, and a reader that gets there before `done` is
// is_paired (it cannot return before the writer has looked and closed).
bool is_paired_opens_settings(const fs::path& dir) {
    // The FIFO stands in for settings.json, so any attempt by is_paired to open it for reading can
    // be observed.
    const fs::path fifo = dir / "settings.json";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    bool opened_by_is_paired = false;
    std::thread writer([&] {
        // Opening a FIFO for writing blocks until some reader opens it, so this returns either
        // while is_paired holds it open or only after the release below.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        // A plain bool is enough here: join below orders this write before the caller reads it.
        opened_by_is_paired = !done.load();
        if (fd >= 0) {
            ::close(fd);
        }
    });
    // If is_paired opens the FIFO it then sees end of file once the writer closes, so it cannot
    // hang.
    is_paired(dir);
    // Set only after is_paired returns, so a writer unblocked afterwards records false.
    done = true;
    // A non-blocking read open succeeds at once and unblocks a writer that is still waiting, so
    // join cannot hang.
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    ::close(release);
    return opened_by_is_paired;
}

// Without a token is_paired must decide without touching settings.json; with one it must open it.
TEST(SettingsFiles, IsPairedReadsTheTokenFirst) {
    TempDir without_token;
    EXPECT_FALSE(is_paired_opens_settings(without_token.path()));

    TempDir with_token;
    write_file(with_token.path() / "link-token", "tok");
    EXPECT_TRUE(is_paired_opens_settings(with_token.path()));
}

// Loading and saving again rewrites the file from the record alone, so a hand-added member like
// note disappears while hosts and terms stay.
TEST(SettingsFiles, PairingKeepsHostsAndTermsButDropsOtherMembers) {
    TempDir temp;
    write_file(
        temp.path() / "settings.json",
        R"({"terms":{"accepted_version":"1","accepted_at_unix":5},"hosts":{"S1":"10.0.0.9"},)"
        R"("note":"hand-written"})");
    StoredSettings settings = load_settings(temp.path());
    settings.server = "https://plumtide.app";
    ASSERT_FALSE(save_settings(temp.path(), settings));
    ASSERT_FALSE(write_link_token(temp.path(), "tok"));

    const std::string text = read_file(temp.path() / "settings.json");
    EXPECT_EQ(text.find("note"), std::string::npos);
    const StoredSettings loaded = load_settings(temp.path());
    EXPECT_EQ(loaded.hosts, (std::map<std::string, std::string>{{"S1", "10.0.0.9"}}));
    EXPECT_EQ(loaded.terms, (TermsState{"1", 5}));
    EXPECT_TRUE(is_paired(temp.path()));

    // Unpairing removes only the token; the saved server stays and no other file appears.
    remove_link_token(temp.path());
    EXPECT_FALSE(is_paired(temp.path()));
    EXPECT_EQ(load_settings(temp.path()).server, "https://plumtide.app");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"settings.json"});
}

TEST(SettingsFiles, DirectoryThatIsAFileFailsWithAnError) {
    TempDir temp;
    write_file(temp.path() / "plain", "x");
    // A regular file in place of the directory makes save report not_a_directory.
    EXPECT_EQ(save_settings(temp.path() / "plain", StoredSettings{}),
              std::make_error_code(std::errc::not_a_directory));
    // A path beneath a regular file cannot be created, so the token write returns a nonzero error.
    EXPECT_TRUE(write_link_token(temp.path() / "plain" / "deeper", "tok"));
    // The failed calls must leave the existing file's contents unchanged.
    EXPECT_EQ(read_file(temp.path() / "plain"), "x");
}

TEST(SettingsFiles, FailedRenameReportsAndLeavesNoTemporary) {
    // A directory where the file belongs cannot be replaced by a file.
    TempDir temp;
    // Directories occupy both target names, so the final replacement of each file must fail.
    fs::create_directory(temp.path() / "link-token");
    fs::create_directory(temp.path() / "settings.json");
    EXPECT_TRUE(write_link_token(temp.path(), "tok"));
    EXPECT_TRUE(save_settings(temp.path(), StoredSettings{}));
    // Only the two directories remain, so each failed write cleaned up its temporary.
    EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"link-token", "settings.json"}));
}

// Lowers the file-size limit so that writes past it fail with EFBIG (root is bound by it too).
class FileSizeLimit {
  public:
    // Only the soft limit is lowered. SIGXFSZ is ignored so a write past the limit fails with
    // EFBIG instead of ending the process; the destructor restores both the limit and the handler.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, saved_handler_);
    }

  private:
    rlimit saved_{};
    sighandler_t saved_handler_{};
};

TEST(SettingsFiles, FailedWriteKeepsThePreviousFiles) {
    TempDir temp;
    const StoredSettings old_settings = with_server("https://plumtide.app");
    // The old files are written before the limit is lowered, so they exist at full size.
    ASSERT_FALSE(save_settings(temp.path(), old_settings));
    ASSERT_FALSE(write_link_token(temp.path(), "old"));

    StoredSettings new_settings = with_server("https://plumtide.com.br");
    // With this host added, the rendered settings run well past the 16-byte limit below.
    new_settings.hosts = {{"S", "a-long-enough-address.example"}};
    const std::string long_token(4096, 't');
    std::error_code settings_error;
    std::error_code token_error;
    {
        // 16 bytes is less than either new file, so both writes must fail partway.
        const FileSizeLimit limit(16);
        settings_error = save_settings(temp.path(), new_settings);
        token_error = write_link_token(temp.path(), long_token);
    }
    // The EFBIG from the failed write must come back as errc::file_too_large.
    EXPECT_EQ(settings_error, std::make_error_code(std::errc::file_too_large));
    EXPECT_EQ(token_error, std::make_error_code(std::errc::file_too_large));
    // The previous settings and token still load, and no temporary remains beside them.
    EXPECT_EQ(load_settings(temp.path()), old_settings);
    EXPECT_EQ(read_link_token(temp.path()), "old");
    EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"link-token", "settings.json"}));
}

// --- settings_directory ---

// Sets or unsets environment variables for one scope.
class ScopedEnvironment {
  public:
    // Records the variable's current value, or its absence, before changing it; a null value
    // unsets the variable.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    // Restoring in reverse lets a name set twice end at its first saved value: after setting HOME
    // to a and then to b, a is restored first and then the original.
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// XDG_CONFIG_HOME is used only when it is set, non-empty and absolute; otherwise the directory
// falls under HOME/.config. When neither yields a path the result is nullopt, and an absolute
// XDG_CONFIG_HOME needs no HOME at all.
TEST(SettingsDirectory, Table) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"/xdg/config", "/home/u", fs::path("/xdg/config/app.plumtide.link")},
        {nullptr, "/home/u", fs::path("/home/u/.config/app.plumtide.link")},
        {"", "/home/u", fs::path("/home/u/.config/app.plumtide.link")},
        {"relative/config", "/home/u", fs::path("/home/u/.config/app.plumtide.link")},
        {"/xdg", nullptr, fs::path("/xdg/app.plumtide.link")},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "", std::nullopt},
    };
    for (const auto& c : cases) {
        // Prints both variables, with <unset> for null, since a case name alone would not show the
        // inputs.
        SCOPED_TRACE(testing::Message()
                     << (c.xdg ? c.xdg : "<unset>") << " " << (c.home ? c.home : "<unset>"));
        // Declared inside the loop so each case's changes are undone before the next case starts.
        ScopedEnvironment env;
        env.set("XDG_CONFIG_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(settings_directory(), c.expected);
    }
}

}  // namespace
}  // namespace plumtide::config
