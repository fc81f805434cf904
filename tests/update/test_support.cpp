/*
 * Test helpers that drive the outside minisign tool to make real key pairs and signatures, plus
 * small file and Base64 utilities and a guard that makes a folder read-only. Keys, data and
 * signatures are written as files under a caller's folder and read back as text. must_run turns a
 * nonzero exit, or a tool that cannot start, into an exception. ReadOnlyFolder uses a bind mount
 * when the process runs as root, since root is not stopped by permission bits, and a permission
 * change otherwise; its destructor undoes whichever one it used.
 */
#include "test_support.hpp"

#include <openssl/evp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <fstream>
#include <stdexcept>

#include "support/helpers.hpp"

namespace plumtide::update::testing {

namespace bp = boost::process::v2;

int run_tool(std::string_view program, const std::vector<std::string>& args) {
    const auto exe = bp::environment::find_executable(program);
    if (exe.empty()) {
        return -1;
    }
    boost::asio::io_context context;
    boost::system::error_code ec;
    // All three standard streams are sent to the null device, so the tool's output never mixes
    // with the test log. A wait error is folded into -1, the same result as a program that is not
    // found.
    bp::process child(context, exe, args, bp::process_stdio{nullptr, nullptr, nullptr});
    const int code = child.wait(ec);
    return ec ? -1 : code;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string encode_base64(std::string_view bytes) {
    // Base64 turns each 3-byte group, the last one padded, into 4 characters, so 4 input bytes
    // need 4*((4+2)/3)=8. The string is then cut to the length EVP_EncodeBlock returns.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

namespace {

void must_run(std::string_view program, const std::vector<std::string>& args) {
    if (run_tool(program, args) != 0) {
        std::string line(program);
        for (const auto& a : args) {
            line += " " + a;
        }
        throw std::runtime_error("failed: " + line);
    }
}

}  // namespace

MinisignKeyPair make_minisign_key(const std::filesystem::path& dir, std::string_view name) {
    std::filesystem::create_directories(dir);
    const auto public_path = dir / (std::string(name) + ".pub");
    MinisignKeyPair pair;
    pair.secret_file = dir / (std::string(name) + ".key");
    // -G generates a key pair, -f lets it overwrite earlier key files in the same folder, and -W
    // stores the secret key without a password, so later signing never prompts.
    must_run("minisign",
             {"-G", "-f", "-W", "-p", public_path.string(), "-s", pair.secret_file.string()});
    // public_key is the Base64 of the whole two-line public-key file, not of the key line alone,
    // because that is how the updater is configured.
    pair.public_file = test::read_file(public_path).value_or("");
    pair.public_key = encode_base64(pair.public_file);
    return pair;
}

std::string minisign_sign(const MinisignKeyPair& key, const std::filesystem::path& dir,
                          std::string_view data, std::string_view trusted_comment, bool legacy) {
    // A counter gives each call its own data and signature file names, so repeated signing in one
    // folder never overwrites an earlier pair.
    static int serial = 0;
    const auto stem = dir / ("signed-" + std::to_string(++serial));
    const auto file = stem.string() + ".bin";
    const auto signature = stem.string() + ".minisig";
    write_file(file, data);
    // -m names the data file, -x the signature output and -t the trusted comment, which minisign
    // covers with the global signature.
    std::vector<std::string> args = {"-S",      "-s", key.secret_file.string(),    "-m", file, "-x",
                                     signature, "-t", std::string(trusted_comment)};
    if (legacy) {
        args.emplace_back("-l");
    }
    must_run("minisign", args);
    return test::read_file(signature).value_or("");
}

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
    // Not running as root, so dropping the owner's write bit is enough. ok_ reports whether that
    // change took effect.
    if (::geteuid() != 0) {
        std::error_code ec;
        std::filesystem::permissions(
            dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec, ec);
        ok_ = !ec;
        return;
    }
    // Private propagation first, so the mount never shows outside this namespace.
    mounted_ = ::unshare(CLONE_NEWNS) == 0 &&
               ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    // A bind mount ignores MS_RDONLY when it is first made, so read-only needs a separate remount
    // of the existing bind. That remount only runs once the bind has succeeded.
    ok_ = mounted_ &&
          ::mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

ReadOnlyFolder::~ReadOnlyFolder() {
    // Detaching the bind brings back the writable view. Without a mount, as non-root, the owner
    // regains read, write and execute on the folder.
    if (mounted_) {
        ::umount2(dir_.c_str(), MNT_DETACH);
    } else if (::geteuid() != 0) {
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    }
}

}  // namespace plumtide::update::testing
