// The end-to-end cases as files: each directory of the cases directory with
// an input.txt and an expected.txt, and each NAME.txt of the examples
// directory with a NAME.expected.txt, the output natjoin must write for it.

#ifndef NATJOIN_TESTS_SUPPORT_CASE_FILES_H_
#define NATJOIN_TESTS_SUPPORT_CASE_FILES_H_

#include <filesystem>
#include <vector>

namespace natjoin::internal {

struct CaseFile {
  std::filesystem::path input;
  std::filesystem::path expected;
};

// The cases under `cases_dir`, then the examples under `examples_dir`.
inline std::vector<CaseFile> CaseFiles(
    const std::filesystem::path& cases_dir,
    const std::filesystem::path& examples_dir) {
  namespace fs = std::filesystem;
  std::vector<CaseFile> cases;
  for (const auto& entry : fs::directory_iterator(cases_dir)) {
    if (fs::exists(entry.path() / "expected.txt")) {
      cases.push_back(
          {entry.path() / "input.txt", entry.path() / "expected.txt"});
    }
  }
  for (const auto& entry : fs::directory_iterator(examples_dir)) {
    const fs::path& path = entry.path();
    const fs::path expected =
        path.parent_path() / (path.stem().string() + ".expected.txt");
    if (path.extension() == ".txt" && fs::exists(expected)) {
      cases.push_back({path, expected});
    }
  }
  return cases;
}

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_CASE_FILES_H_
