// Helpers for the updater's tests: outside tools, and minisign keys and signatures made by the
// real minisign tool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plumtide::update::testing {

// Runs a program found on PATH with its output discarded; its exit code, -1 when it could not run.
int run_tool(std::string_view program, const std::vector<std::string>& args);

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string encode_base64(std::string_view bytes);

struct MinisignKeyPair {
    std::filesystem::path secret_file;
    std::string public_file;  // the two-line public-key file
    std::string public_key;   // its Base64, as the updater is configured
};
MinisignKeyPair make_minisign_key(const std::filesystem::path& dir, std::string_view name);

// The signature file text that `minisign -S` writes for `data`; `legacy` signs without prehashing.
std::string minisign_sign(const MinisignKeyPair& key, const std::filesystem::path& dir,
                          std::string_view data, std::string_view trusted_comment,
                          bool legacy = false);

// Makes `dir` unwritable for this process, for a reason root meets too: as root, a read-only
// bind mount in a mount namespace of the calling thread (threads it starts later share it);
// otherwise its permissions. Undone when this goes away. ok() is false when neither worked.
class ReadOnlyFolder {
  public:
    explicit ReadOnlyFolder(std::filesystem::path dir);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    bool ok() const { return ok_; }

  private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    bool ok_ = false;
};

}  // namespace plumtide::update::testing
