// The updater against a loopback HTTPS update host, with keys and signatures from minisign.
#include "main/update/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "main/update/install.hpp"
#include "main/update/minisign.hpp"
#include "runtime/runtime.hpp"
#include "support/helpers.hpp"
#include "support/https_host.hpp"
#include "support/test_ca.hpp"
#include "test_support.hpp"

namespace plumtide::update {
namespace {

using namespace testing;
using test::read_file;
using test::Reply;
namespace http = boost::beast::http;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// offer() serves the release document at this path and the package at package_path on the same
// loopback host.
constexpr std::string_view document_path = "/plumtide-link/latest.json";
constexpr std::string_view package_path = "/download/Plumtide_Link_9.9.9.AppImage";
constexpr auto patience = 60s;  // only ever reached when something is broken

// Records what the updater shows, in order, as the shell would apply it.
class RecordingSink : public UpdateSink {
  public:
    // Stores the entry text, and keeps the previous enabled state when none is given. It logs '
    // on', ' off' or ' (unchanged)', so tests can tell an explicit disable from no change.
    void set_install_entry(std::string_view text, std::optional<bool> enabled) override {
        const std::lock_guard lock(mutex_);
        entry_text_ = text;
        if (enabled) {
            entry_enabled_ = *enabled;
        }
        calls_.push_back("entry " + std::string(text) +
                         (enabled ? (*enabled ? " on" : " off") : " (unchanged)"));
        changed_.notify_all();
    }
    void show_view(std::string_view view) override { record("view " + std::string(view)); }
    // A progress event carries a double: it is logged by event name only and its value is kept in
    // progress_, so steps() can drop it. A text payload is logged with its text, and a payload of
    // neither kind is not logged.
    void emit(std::string_view event, EventPayload payload) override {
        const std::lock_guard lock(mutex_);
        if (const auto* percent = std::get_if<double>(&payload)) {
            progress_.push_back(*percent);
            calls_.push_back(std::string(event));
        } else if (const auto* text = std::get_if<std::string>(&payload)) {
            calls_.push_back(std::string(event) + " " + *text);
        }
        changed_.notify_all();
    }
    // failed is called within this same call when fail_restart is set, so the updater sees the
    // restart fail at once.
    void restart(const fs::path& program, std::function<void()> failed) override {
        record("restart " + program.string());
        if (fail_restart) {
            failed();
        }
    }
    // Atomic because test code sets it while the updater's threads may read it.
    std::atomic<bool> fail_restart{false};

    std::vector<std::string> calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls without the progress events.
    std::vector<std::string> steps() const {
        auto all = calls();
        // Filters a copy, so the recorded calls stay intact for later reads.
        std::erase(all, std::string(event_update_progress));
        return all;
    }
    std::vector<double> progress() const {
        const std::lock_guard lock(mutex_);
        return progress_;
    }
    std::pair<std::string, bool> entry() const {
        const std::lock_guard lock(mutex_);
        return {entry_text_, entry_enabled_};
    }
    bool wait_for_progress(std::size_t n) const {
        std::unique_lock lock(mutex_);
        // Waits under the same mutex the writers hold, for up to patience. False means the count
        // was never reached.
        return changed_.wait_for(lock, patience, [&] { return progress_.size() >= n; });
    }
    bool wait_for_entry(std::string_view text) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return entry_text_ == text; });
    }
    // The entry text and enabled state survive clear(), so a later round still sees the entry left
    // by an earlier check.
    void clear() {
        const std::lock_guard lock(mutex_);
        calls_.clear();
        progress_.clear();
    }

  private:
    void record(std::string call) {
        const std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::vector<double> progress_;
    // Starts at entry_initial and disabled, the state before any check has run.
    std::string entry_text_{entry_initial};
    bool entry_enabled_ = false;
};

// Builds a release document that offers the given version with this platform's url and signature.
// It also includes a windows entry that must never be chosen for linux-x86_64.
std::string document(std::string_view version, std::string_view url, std::string_view signature) {
    return R"({"version":")" + std::string(version) +
           R"(","notes":"Correções","pub_date":"2025-06-01T12:00:00Z","platforms":{)"
           R"("windows-x86_64":{"url":"https://127.0.0.1:1/nothing.exe","signature":"AAAA"},)"
           R"("linux-x86_64":{"url":")" +
           std::string(url) + R"(","signature":")" + std::string(signature) + R"("}}})";
}

Reply json(std::string body) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.pieces = {std::move(body)};
    return reply;
}

Reply status(int code) {
    Reply reply;
    reply.status = code;
    return reply;
}

class Updating : public ::testing::Test {
  protected:
    // The temporary folder, the test CA, the host certificate and both minisign keys are made once
    // for the whole suite, since key generation runs the outside tool. The raw pointers are
    // deleted in reverse order in TearDownTestSuite.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        const test::TestCa ca;
        ca.write_certificate(dir_->path() / "ca.pem");
        host_certificate_ = new test::IssuedCertificate(ca.issue({"localhost"}, {"127.0.0.1"}));
        // An authority that did not issue the host's certificate.
        test::TestCa("Stranger CA").write_certificate(dir_->path() / "stranger.pem");
        release_key_ = new MinisignKeyPair(make_minisign_key(dir_->path(), "release"));
        other_key_ = new MinisignKeyPair(make_minisign_key(dir_->path(), "other"));
    }
    static void TearDownTestSuite() {
        delete other_key_;
        delete release_key_;
        delete host_certificate_;
        delete dir_;
    }

    // Every test, and every loop round that calls SetUp again, starts from the old program with
    // full owner rights on the target.
    void SetUp() override {
        write_file(target_, old_program);
        fs::permissions(target_, fs::perms::owner_all);
    }

    // Version 0.2.1 is what each offer must beat. Trust for the HTTPS host comes only from the
    // suite's CA file.
    UpdateSettings settings() const {
        UpdateSettings s;
        s.endpoint = host_.url(document_path);
        s.public_key = release_key_->public_key;
        s.current_version = "0.2.1";
        s.platform = "linux-x86_64";
        s.ca_file = dir_->path() / "ca.pem";
        s.install_target = target_;
        s.stall_limit = 10s;
        return s;
    }

    // Each call builds a new Updater on the shared sink. Tests that need state carried between
    // runs keep one Updater themselves.
    std::shared_ptr<Updater> updater(UpdateSettings s) {
        return std::make_shared<Updater>(std::move(s), sink_);
    }
    std::shared_ptr<Updater> updater() { return updater(settings()); }

    // Runs a task on the runtime to its end.
    void run(asio::awaitable<void> task) {
        // Runs on the fixture's two-thread runtime. get() rethrows any exception the task ended
        // with, which fails the test.
        auto done = asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future);
        ASSERT_EQ(done.wait_for(patience), std::future_status::ready);
        done.get();
    }

    // Signed as the release steps sign: the trusted comment names the version.
    static std::string signature(std::string_view bytes, const MinisignKeyPair& key,
                                 bool legacy = false,
                                 std::string_view comment =
                                     "timestamp:1750000000\tfile:pkg\t"
                                     "version:9.9.9") {
        // Returns the Base64 of the full signature file text, the form a release document carries
        // in its signature member.
        return encode_base64(minisign_sign(key, dir_->path(), bytes, comment, legacy));
    }

    // Offers 9.9.9 whose download is `served`, signed as given.
    void offer(const std::string& served, const std::string& signature_text) {
        // The document names the package by its full HTTPS URL on this host. The signature text is
        // placed as given, so tests can pass broken ones.
        host_.set(std::string(document_path),
                  json(document("9.9.9", host_.url(package_path), signature_text)));
        Reply package;
        package.pieces = {served};
        host_.set(std::string(package_path), package);
    }

    // The log expected from a successful automatic install, without progress events. restart names
    // the canonical path of the target.
    std::vector<std::string> installed_steps() const {
        return {"entry Atualizar (9.9.9) on", "view update", "update-started 9.9.9",
                "update-ready 9.9.9", "restart " + fs::canonical(target_).string()};
    }
    // The same start as an install, ending in update-failed with no restart.
    std::vector<std::string> failed_steps() const {
        return {"entry Atualizar (9.9.9) on", "view update", "update-started 9.9.9",
                "update-failed 9.9.9"};
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::IssuedCertificate* host_certificate_ = nullptr;
    static inline MinisignKeyPair* release_key_ = nullptr;
    static inline MinisignKeyPair* other_key_ = nullptr;

    const std::string old_program = "old program 0.2.1";
    // The explicit length of 19 keeps the NUL and the 0x7f byte that follow the 17 visible
    // characters. 4000 filler bytes are then appended, so the package is large enough to split
    // into several pieces.
    const std::string new_program =
        std::string("new program 9.9.9\0\x7f", 19) + std::string(4000, 'n');
    test::TempDir work_;
    // The install target lives in a per-test folder, so replacing it never touches another test's
    // file.
    const fs::path target_ = work_.path() / "plumtide-link";
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    // Built from the suite's certificate, so SetUpTestSuite must have run first; each test gets
    // its own host.
    test::HttpsHost host_{*host_certificate_};
    // Declared last, so it is destroyed first. Its threads stop before the host, the sink and the
    // work folder go away.
    Runtime runtime_{2};
};

TEST_F(Updating, CheckOutcomesSetTheEntry) {
    const auto sig = signature(new_program, *release_key_);
    const auto url = host_.url(package_path);
    // A redirect to a second document path. Following it must reach the 0.3.0 offer there, as the
    // redirected case expects.
    Reply moved = status(302);
    moved.headers = {{"Location", host_.url("/elsewhere/latest.json")}};
    host_.set("/elsewhere/latest.json", json(document("0.3.0", url, sig)));

    const std::string found_030 = entry_update_found("0.3.0");
    const struct {
        const char* name;
        Reply reply;
        std::string text;
        bool enabled;
    } cases[] = {
        {"204", status(204), std::string(entry_up_to_date), false},
        {"500", status(500), std::string(entry_check_failed), false},
        {"404", status(404), std::string(entry_check_failed), false},
        {"invalid json", json(R"({"version":"9.9.9","platforms":)"),
         std::string(entry_check_failed), false},
        {"empty 200", json(""), std::string(entry_check_failed), false},
        {"no entry for this platform",
         json(R"({"version":"9.9.9","platforms":{"windows-x86_64":{"url":"https://h/x",)"
              R"("signature":"AAAA"}}})"),
         std::string(entry_check_failed), false},
        {"version not semantic", json(document("9.9", url, sig)), std::string(entry_check_failed),
         false},
        {"same version", json(document("0.2.1", url, sig)), std::string(entry_up_to_date), false},
        {"older version", json(document("0.2.0", url, sig)), std::string(entry_up_to_date), false},
        {"prerelease of ours", json(document("0.2.1-rc.2", url, sig)),
         std::string(entry_up_to_date), false},
        {"newer by number not text", json(document("0.10.0", url, sig)),
         entry_update_found("0.10.0"), true},
        {"newer prerelease", json(document("0.3.0-beta.1", url, sig)),
         entry_update_found("0.3.0-beta.1"), true},
        {"top-level download",
         json(R"({"version":"1.0.0","url":")" + url + R"(","signature":")" + sig + R"("})"),
         entry_update_found("1.0.0"), true},
        {"redirected", moved, found_030, true},
    };
    // Each case uses a new Updater against the same sink, and only the latest entry is compared.
    // 0.10.0 beats 0.2.1 by number even though it sorts lower as text, and 0.2.1-rc.2 ranks below
    // 0.2.1 itself.
    for (const auto& c : cases) {
        host_.set(std::string(document_path), c.reply);
        run(check_for_update(updater(), false));
        EXPECT_EQ(sink_->entry(), std::pair(c.text, c.enabled)) << c.name;
    }
    // A manual check never downloads, and every check asked as the host expects.
    EXPECT_EQ(host_.count(package_path), 0u);
    // Every recorded request, including each redirect hop, must carry the JSON Accept header and
    // the User-Agent built from current_version 0.2.1.
    for (const auto& request : host_.requests()) {
        EXPECT_EQ(request[http::field::accept], "application/json") << request.target();
        EXPECT_EQ(request[http::field::user_agent], "plumtide-link-updater/0.2.1")
            << request.target();
    }
}

TEST_F(Updating, ManualCheckOnlyOffersTheUpdate) {
    offer(new_program, signature(new_program, *release_key_));
    run(check_for_update(updater(), false));
    // Only the entry changes: a manual check shows no view, emits no events and downloads nothing.
    EXPECT_EQ(sink_->calls(), std::vector<std::string>{"entry Atualizar (9.9.9) on"});
    EXPECT_EQ(host_.count(package_path), 0u);
    EXPECT_EQ(read_file(target_), old_program);
}

TEST_F(Updating, AutomaticCheckInstallsAndAsksForRestart) {
    // Covers both signature forms that minisign writes: prehashed by default, and legacy with -l.
    for (const bool legacy : {false, true}) {
        // SetUp runs again, so the second round starts from the old program rather than the first
        // round's install.
        SetUp();
        sink_->clear();
        offer(new_program, signature(new_program, *release_key_, legacy));
        run(check_for_update(updater(), true));

        EXPECT_EQ(sink_->steps(), installed_steps()) << legacy;
        EXPECT_EQ(read_file(target_), new_program);
        EXPECT_TRUE((fs::status(target_).permissions() & fs::perms::owner_exec) != fs::perms::none);
        ASSERT_FALSE(sink_->progress().empty());
        EXPECT_DOUBLE_EQ(sink_->progress().back(), 100.0);
    }
    const auto requests = host_.requests();
    // Two rounds of one document request and one package request each. Index 1 is the first
    // round's package download.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].target(), package_path);
    EXPECT_EQ(requests[1][http::field::accept], "application/octet-stream");
    EXPECT_EQ(requests[1][http::field::user_agent], "plumtide-link-updater/0.2.1");
}

TEST_F(Updating, DownloadFollowsRedirects) {
    offer(new_program, signature(new_program, *release_key_));
    Reply moved = status(301);
    moved.headers = {{"Location", host_.url("/cdn/pkg")}};
    Reply package;
    package.pieces = {new_program};
    host_.set("/cdn/pkg", package);
    // The package path now answers 301 toward /cdn/pkg, which serves the real bytes.
    host_.set(std::string(package_path), moved);

    run(check_for_update(updater(), true));
    EXPECT_EQ(sink_->steps(), installed_steps());
    EXPECT_EQ(read_file(target_), new_program);
    // The total is the final answer's, not the redirect's.
    ASSERT_FALSE(sink_->progress().empty());
    EXPECT_DOUBLE_EQ(sink_->progress().back(), 100.0);
}

TEST_F(Updating, ProgressIsTheShareOfContentLength) {
    const std::string program(1000, 'p');
    offer(program, signature(program, *release_key_));
    Reply package;
    package.pieces = {program.substr(0, 300), program.substr(300, 300), program.substr(600)};
    // Each piece goes out only once the previous one was reported, so none are merged.
    package.after_piece = [this](std::size_t i) { sink_->wait_for_progress(i + 1); };
    host_.set(std::string(package_path), package);

    run(check_for_update(updater(), true));
    const auto progress = sink_->progress();
    // 1000 bytes in pieces of 300, 300 and 400 give 30, 60 and 100 percent.
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_DOUBLE_EQ(progress[0], 30.0);
    EXPECT_DOUBLE_EQ(progress[1], 60.0);
    EXPECT_DOUBLE_EQ(progress[2], 100.0);
    EXPECT_EQ(sink_->steps(), installed_steps());
}

TEST_F(Updating, ProgressWithoutContentLengthIsUnknown) {
    offer(new_program, signature(new_program, *release_key_));
    Reply package;
    package.content_length = false;
    package.pieces = {new_program.substr(0, 1000), new_program.substr(1000, 1000),
                      new_program.substr(2000)};
    package.after_piece = [this](std::size_t i) { sink_->wait_for_progress(i + 1); };
    host_.set(std::string(package_path), package);

    run(check_for_update(updater(), true));
    // Without a Content-Length, each piece still reports progress, but only as progress_unknown.
    EXPECT_EQ(sink_->progress(), std::vector<double>(3, progress_unknown));
    EXPECT_EQ(sink_->steps(), installed_steps());
    EXPECT_EQ(read_file(target_), new_program);
}

TEST_F(Updating, DownloadsThatDoNotVerifyFailAndKeepTheOffer) {
    const auto good = signature(new_program, *release_key_);
    std::string tampered = new_program;
    // Flips one bit in the filler after the 19-byte prefix. The size stays the same, so only
    // verification can catch the change.
    tampered[20] ^= 0x20;
    // The decoded good signature's trusted comment gets one extra leading character, while its
    // signature lines stay as minisign wrote them.
    std::string comment_changed = *decode_base64(good);
    const auto at = comment_changed.find("\ntrusted comment: ") + 18;
    comment_changed.replace(at, 9, "timestamp");
    comment_changed.insert(at, "x");

    const struct {
        const char* name;
        std::string served;
        std::string signature;
    } cases[] = {
        {"signed by another key", new_program, signature(new_program, *other_key_)},
        {"tampered bytes", tampered, good},
        {"tampered trusted comment", new_program, encode_base64(comment_changed)},
        {"signature not base64", new_program, "%%%%"},
        {"signature of something else", new_program, signature(old_program, *release_key_)},
        // Signed, but not as 9.9.9: an older release offered under a newer number.
        {"signed as an older version", new_program,
         signature(new_program, *release_key_, false, "timestamp:1\tfile:pkg\tversion:0.1.0")},
        {"no version signed", new_program,
         signature(new_program, *release_key_, false, "timestamp:1\tfile:pkg")},
        {"version inside another field", new_program,
         signature(new_program, *release_key_, false, "timestamp:1\tfile:version:9.9.9")},
        {"longer version", new_program,
         signature(new_program, *release_key_, false, "version:9.9.99")},
        {"version with a space", new_program,
         signature(new_program, *release_key_, false, "version: 9.9.9")},
    };
    // Each case starts from the old program. After the failure, the entry still offers 9.9.9 and
    // stays enabled, so the update can be tried again.
    for (const auto& c : cases) {
        SetUp();
        sink_->clear();
        offer(c.served, c.signature);
        run(check_for_update(updater(), true));
        EXPECT_EQ(sink_->steps(), failed_steps()) << c.name;
        EXPECT_EQ(sink_->entry(), std::pair(entry_update_found("9.9.9"), true)) << c.name;
        EXPECT_EQ(read_file(target_), old_program) << c.name;
    }
    // Each case downloaded the package exactly once, so every refusal came after the download,
    // from checking the signature or version.
    EXPECT_EQ(host_.count(package_path), std::size(cases));

    // A failed install gives its slot back: the next good one goes through.
    sink_->clear();
    offer(new_program, good);
    run(check_for_update(updater(), true));
    EXPECT_EQ(sink_->steps(), installed_steps());
}

TEST_F(Updating, DownloadAndInstallFailuresKeepTheRunningProgram) {
    const auto good = signature(new_program, *release_key_);
    // Download refused by the host.
    offer(new_program, good);
    // The document still offers 9.9.9, but the package path answers 404.
    host_.set(std::string(package_path), status(404));
    run(check_for_update(updater(), true));
    EXPECT_EQ(sink_->steps(), failed_steps());
    EXPECT_TRUE(sink_->progress().empty());  // a refusal's body is no progress

    // Nowhere to install: known before downloading.
    sink_->clear();
    offer(new_program, good);
    auto s = settings();
    // A parent folder that does not exist. The entry names the update as not installable and
    // disables it, and the package request count must not grow.
    s.install_target = work_.path() / "no-such-folder" / "plumtide-link";
    const auto downloads = host_.count(package_path);
    run(check_for_update(updater(s), true));
    EXPECT_EQ(sink_->steps(),
              std::vector<std::string>{"entry " + entry_cannot_install("9.9.9") + " off"});
    EXPECT_EQ(host_.count(package_path), downloads);
    EXPECT_EQ(read_file(target_), old_program);
}

TEST_F(Updating, UnusableSettingsOnlyChangeTheText) {
    offer(new_program, signature(new_program, *release_key_));
    auto bad_key = settings();
    bad_key.public_key = "AAAA";
    auto plain_http = settings();
    plain_http.endpoint = "http://127.0.0.1:1/plumtide-link/latest.json";
    // Each round first lets a good updater enable the entry, then runs one with unusable settings.
    // A key the updater cannot use, or a plain-http endpoint, only sets the failure text and
    // leaves the enabled state alone.
    for (const auto& s : {bad_key, plain_http}) {
        run(check_for_update(updater(), false));  // offers the update: entry enabled
        sink_->clear();
        run(check_for_update(updater(s), true));
        EXPECT_EQ(sink_->calls(),
                  std::vector<std::string>{"entry Falha ao verificar atualizações (unchanged)"});
        EXPECT_EQ(sink_->entry(), std::pair(std::string(entry_check_failed), true));
    }
    EXPECT_EQ(host_.count(package_path), 0u);
}

TEST_F(Updating, HostsThatCannotBeTrustedOrStallFailTheCheck) {
    host_.set(std::string(document_path), status(204));
    auto stranger = settings();
    // A CA that did not issue the host's certificate, so the TLS connection must be refused.
    stranger.ca_file = dir_->path() / "stranger.pem";
    run(check_for_update(updater(stranger), false));
    EXPECT_EQ(sink_->entry(), std::pair(std::string(entry_check_failed), false));

    Reply silent;
    silent.silent = true;
    host_.set(std::string(document_path), silent);
    auto impatient = settings();
    // A host that never answers, with a 1 s stall limit, must fail the check rather than wait.
    impatient.stall_limit = 1s;
    run(check_for_update(updater(impatient), false));
    EXPECT_EQ(sink_->entry(), std::pair(std::string(entry_check_failed), false));
}

TEST_F(Updating, RuntimeCanStopWhileATransferWaits) {
    Reply silent;
    silent.silent = true;
    host_.set(std::string(document_path), silent);
    {
        // A separate runtime, whose end must cancel the pending check. The sink must then see no
        // call at all, not even a failure.
        Runtime runtime(2);
        asio::co_spawn(runtime.executor(), check_for_update(updater(), true), TaskDone{});
        // Waits until the document request has reached the host, so the transfer is surely in
        // flight when the runtime is destroyed.
        ASSERT_TRUE(host_.wait_for(document_path, 1, patience));
    }  // the waiting task and its transfer end with the runtime
    EXPECT_TRUE(sink_->calls().empty());
}

TEST_F(Updating, APackageIdenticalToTheRunningProgramIsNeverInstalledAgain) {
    // The program on disk, which this process runs, is already the package signed as 9.9.9.
    write_file(target_, new_program);
    const auto running = file_identity(target_);
    offer(new_program, signature(new_program, *release_key_));
    auto shared = updater();
    run(check_for_update(shared, true));
    EXPECT_EQ(sink_->steps(), failed_steps());
    EXPECT_EQ(file_identity(target_), running);  // not even rewritten

    // Offered again, it is no update at all: nothing more is downloaded or shown.
    sink_->clear();
    // The same Updater now knows the package matches what runs, so this check reports up to date.
    // The package request count stays at 1.
    run(check_for_update(shared, true));
    EXPECT_EQ(sink_->calls(), std::vector<std::string>{"entry Você já está atualizado off"});
    EXPECT_EQ(host_.count(package_path), 1u);
}

TEST_F(Updating, AFailedRestartFreesTheSlotAndTheRetryOnlyRestarts) {
    offer(new_program, signature(new_program, *release_key_));
    auto shared = updater();
    sink_->fail_restart = true;
    run(check_for_update(shared, true));
    auto expected = installed_steps();
    expected.push_back("update-failed 9.9.9");
    // A failed restart adds update-failed after update-ready. Afterwards no install is counted as
    // running.
    EXPECT_EQ(sink_->steps(), expected);
    EXPECT_FALSE(shared->install_running());
    const auto installed = file_identity(target_);

    // The next try finds the package already in place: it restarts without writing it again.
    sink_->fail_restart = false;
    sink_->clear();
    run(install_on_demand(shared));
    expected = installed_steps();
    // install_on_demand never touches the entry, so the entry step is dropped from the expected
    // log.
    expected.erase(expected.begin());
    EXPECT_EQ(sink_->steps(), expected);
    EXPECT_EQ(file_identity(target_), installed);
    EXPECT_EQ(read_file(target_), new_program);
}

TEST_F(Updating, AProgramThatCannotBeReplacedIsNeverDownloaded) {
    offer(new_program, signature(new_program, *release_key_));
    const std::vector<std::string> named = {"entry " + entry_cannot_install("9.9.9") + " off"};
    // Makes the work folder unwritable; the test stops if neither the mount nor the permission
    // change worked.
    const ReadOnlyFolder read_only(work_.path());
    ASSERT_TRUE(read_only.ok());
    // Started after the folder became read-only, so its threads see it so.
    Runtime runtime(1);
    // Like run(), but on this local runtime, and without calling get().
    auto run_here = [&](asio::awaitable<void> task) {
        auto done = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
        ASSERT_EQ(done.wait_for(patience), std::future_status::ready);
    };
    // Automatic and manual checks name the update in the entry, and show no window.
    for (const bool automatic : {true, false}) {
        sink_->clear();
        run_here(check_for_update(updater(), automatic));
        EXPECT_EQ(sink_->calls(), named) << automatic;
    }
    sink_->clear();
    run_here(install_on_demand(updater()));
    EXPECT_EQ(sink_->calls(), named);
    EXPECT_EQ(host_.count(package_path), 0u);
    EXPECT_EQ(read_file(target_), old_program);
}

TEST_F(Updating, OversizedDocumentsAndPackagesAreRefused) {
    const auto sig = signature(new_program, *release_key_);
    const auto offer_text = document("9.9.9", host_.url(package_path), sig);
    // Padded with JSON whitespace to the limit, and one byte past it.
    const auto padded = [&](std::size_t size) {
        // Pads with JSON spaces to exactly size bytes, which must be at least the offer's own
        // length.
        return offer_text + std::string(size - offer_text.size(), ' ');
    };
    // One byte past the limit with no Content-Length, so the limit has to hold on the bytes
    // actually read, not on a header.
    Reply unannounced = json(padded(release_document_limit + 1));
    unannounced.content_length = false;
    const struct {
        const char* name;
        Reply reply;
        std::string entry;
    } documents[] = {
        {"at the limit", json(padded(release_document_limit)), entry_update_found("9.9.9")},
        {"past the limit", json(padded(release_document_limit + 1)),
         std::string(entry_check_failed)},
        {"past the limit, no length", unannounced, std::string(entry_check_failed)},
    };
    for (const auto& c : documents) {
        host_.set(std::string(document_path), c.reply);
        run(check_for_update(updater(), false));
        EXPECT_EQ(sink_->entry().first, c.entry) << c.name;
    }

    auto small = settings();
    // One byte below the package's size, so the package is refused whether its length is announced
    // up front or found while reading.
    small.package_limit = new_program.size() - 1;
    for (const bool announced : {true, false}) {
        SetUp();
        sink_->clear();
        offer(new_program, sig);
        Reply package;
        package.content_length = announced;
        package.pieces = {new_program.substr(0, 1000), new_program.substr(1000)};
        host_.set(std::string(package_path), package);
        run(check_for_update(updater(small), true));
        EXPECT_EQ(sink_->steps(), failed_steps()) << announced;
        EXPECT_EQ(read_file(target_), old_program) << announced;
        if (announced) {
            EXPECT_TRUE(sink_->progress().empty());  // refused before any of the body
        }
    }
}

TEST_F(Updating, ATransferThatDripsEndsAtTheTotalLimit) {
    // One byte at a time, each well within the stall limit.
    const auto drip = [](const std::string& body) {
        Reply reply;
        for (const char c : body) {
            reply.pieces.emplace_back(1, c);
        }
        // 100 ms per byte keeps each gap under the 30 s stall limit. The whole document, and the
        // 4000-plus byte package, take far longer than the 1 s check and download limits.
        reply.after_piece = [](std::size_t) { std::this_thread::sleep_for(100ms); };
        return reply;
    };
    auto impatient = settings();
    impatient.stall_limit = 30s;
    impatient.check_limit = 1s;
    impatient.download_limit = 1s;

    host_.set(std::string(document_path), drip(document("9.9.9", host_.url(package_path), "x")));
    run(check_for_update(updater(impatient), false));
    EXPECT_EQ(sink_->entry().first, entry_check_failed);

    sink_->clear();
    offer(new_program, signature(new_program, *release_key_));
    host_.set(std::string(package_path), drip(new_program));
    run(check_for_update(updater(impatient), true));
    EXPECT_EQ(sink_->steps(), failed_steps());
}

TEST_F(Updating, InstallOnDemand) {
    // Nothing new: nothing visible.
    host_.set(std::string(document_path), status(204));
    run(install_on_demand(updater()));
    EXPECT_TRUE(sink_->calls().empty());

    // A failed check is silent too.
    host_.set(std::string(document_path), status(500));
    run(install_on_demand(updater()));
    EXPECT_TRUE(sink_->calls().empty());

    // An update: installed without touching the entry.
    offer(new_program, signature(new_program, *release_key_));
    run(install_on_demand(updater()));
    auto expected = installed_steps();
    expected.erase(expected.begin());
    EXPECT_EQ(sink_->steps(), expected);
    EXPECT_EQ(read_file(target_), new_program);
}

// Covers the rule that only one install runs at a time. A held download keeps the first install
// busy while a direct install and an on-demand install both do nothing.
TEST_F(Updating, OneInstallAtATime) {
    offer(new_program, signature(new_program, *release_key_));
    std::promise<void> release_download;
    auto released = release_download.get_future().share();
    Reply package;
    package.pieces = {new_program.substr(0, 100), new_program.substr(100)};
    package.after_piece = [this, released](std::size_t i) {
        if (i == 0) {
            sink_->wait_for_progress(1);
            released.wait_for(patience);
        }
    };
    host_.set(std::string(package_path), package);

    auto shared = updater();
    auto first =
        asio::co_spawn(runtime_.executor(), check_for_update(shared, true), asio::use_future);
    // The snapshot is taken only once the first install is surely in the middle of its download.
    ASSERT_TRUE(sink_->wait_for_progress(1));
    const auto before = sink_->calls();

    // While the first downloads, further installs do nothing at all.
    run(install_update(
        shared,
        Release{"9.9.9", {}, {}, host_.url(package_path), signature(new_program, *release_key_)}));
    run(install_on_demand(shared));
    EXPECT_EQ(sink_->calls(), before);
    // Still one package request: neither the direct install_update nor install_on_demand started a
    // download of its own.
    EXPECT_EQ(host_.count(package_path), 1u);

    // Lets the held piece go, and the first install then completes as usual.
    release_download.set_value();
    ASSERT_EQ(first.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(sink_->steps(), installed_steps());
}

TEST_F(Updating, TimerChecksAtStartThenEveryPeriod) {
    host_.set(std::string(document_path), status(204));
    // The timer runs on a strand, and the stop is emitted from that same strand. This keeps
    // emitting the cancellation_signal from running at the same time as the task bound to its
    // slot.
    auto strand = asio::make_strand(runtime_.executor());

    for (const auto period :
         {std::chrono::steady_clock::duration(1h), std::chrono::steady_clock::duration(50ms)}) {
        const auto seen = host_.count(document_path);
        asio::cancellation_signal stop;
        auto timer = asio::co_spawn(strand, run_update_timer(updater(), period),
                                    asio::bind_cancellation_slot(stop.slot(), asio::use_future));
        // The first check does not wait for a period.
        ASSERT_TRUE(host_.wait_for(document_path, seen + 1, patience));
        ASSERT_TRUE(sink_->wait_for_entry(entry_up_to_date));
        // With a 1 h period, only the check at start happens during the test. At 50 ms, at least
        // two more checks must follow.
        if (period == 1h) {
            EXPECT_EQ(host_.count(document_path), seen + 1);
        } else {
            EXPECT_TRUE(host_.wait_for(document_path, seen + 3, patience));
        }
        asio::post(strand, [&stop] { stop.emit(asio::cancellation_type::terminal); });
        // Terminal cancellation must end the timer task, which makes its future ready.
        EXPECT_EQ(timer.wait_for(patience), std::future_status::ready);
    }
}

}  // namespace
}  // namespace plumtide::update
