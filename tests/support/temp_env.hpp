/*
 * Offers a folder type built on mkdtemp and ScopedEnv, which saves each variable's prior value
 * before changing it and replays the saved values when it is destroyed.
 */
#pragma once
// Test helpers: a temporary folder removed at the end, and environment variables restored.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace calvenmoor::testing_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "calvenmoor-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of pattern in place and returns that buffer, which path_ copies
    // before pattern is destroyed.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv& set(const std::string& name, const std::string& value) {
    // Saving first keeps the value from before this change.
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
  }
  ~ScopedEnv() {
    // Replaying in reverse undoes repeated changes: A unset, then set to 1, then to 2 saves (A,
    // none) and (A, "1"); reverse sets 1, then unsets A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  void remember(const std::string& name) {
    // getenv's pointer can go stale after a later setenv, so it is copied into a string at once.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  // One entry per call, repeats kept; nullopt means the variable was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace calvenmoor::testing_support
