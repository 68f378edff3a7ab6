// TempDir: a fresh directory for one test, removed with everything in it;
// LeftoverTempFiles(): the temporary files natjoin left in a directory.

#ifndef NATJOIN_TESTS_SUPPORT_TEMP_DIR_H_
#define NATJOIN_TESTS_SUPPORT_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace natjoin::internal {

class TempDir {
 public:
  // Makes a directory in `parent` named `prefix` and six random characters;
  // path() is empty when it cannot.
  explicit TempDir(const std::string& prefix,
                   const std::filesystem::path& parent =
                       std::filesystem::temp_directory_path()) {
    std::string path = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(path.data()) != nullptr) path_ = path;
  }

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Gives back to every directory the permissions a test may have taken
  // away, so that everything in it can be removed.
  ~TempDir() {
    if (path_.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ignored;
    const auto restore = [&ignored](const fs::path& dir) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add,
                      ignored);
    };
    restore(path_);
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->symlink_status(ignored).type() == fs::file_type::directory) {
        restore(it->path());
      }
    }
    fs::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The names of the temporary output files ".natjoin-*" anywhere under `dir`.
inline std::vector<std::string> LeftoverTempFiles(
    const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".natjoin-")) found.push_back(name);
  }
  return found;
}

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_TEMP_DIR_H_
