// An in-memory FileSystem for tests: inputs are preset strings, outputs are
// captured, and reads, opens or writes can be made to fail on demand.

#ifndef NATJOIN_TESTS_SUPPORT_FAKE_FILE_SYSTEM_H_
#define NATJOIN_TESTS_SUPPORT_FAKE_FILE_SYSTEM_H_

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "output/file.h"

namespace natjoin::internal {

class FakeFileSystem : public FileSystem {
 public:
  // Files that can be read, by path.
  std::map<std::string, std::string> inputs;
  // Committed outputs, by path.
  std::map<std::string, std::string> outputs;
  // Appends fail once an output would grow beyond this many bytes.
  size_t write_limit = static_cast<size_t>(-1);
  bool fail_open = false;
  bool fail_commit = false;

  Status OpenInput(const std::string& path,
                   std::unique_ptr<InputFile>* input) override {
    auto it = inputs.find(path);
    if (it == inputs.end()) {
      return Status::Error(path + ": cannot open: No such file or directory");
    }
    LargeBuffer buffer(it->second.size() + 1);
    std::memcpy(buffer.data(), it->second.data(), it->second.size());
    *input = InputFile::FromBuffer(std::move(buffer), it->second.size());
    return Status::OK();
  }

  Status NewOutputFile(const std::string& path,
                       std::unique_ptr<OutputFile>* file) override {
    if (fail_open) {
      return Status::Error(path + ": cannot write: Permission denied");
    }
    *file = std::make_unique<File>(this, path);
    return Status::OK();
  }

 private:
  class File : public OutputFile {
   public:
    File(FakeFileSystem* fs, std::string path)
        : fs_(fs), path_(std::move(path)) {}

    Status Append(std::string_view bytes) override {
      if (data_.size() + bytes.size() > fs_->write_limit) {
        return Status::Error(path_ + ": cannot write: No space left on device");
      }
      data_.append(bytes);
      return Status::OK();
    }

    Status Commit() override {
      if (fs_->fail_commit) {
        return Status::Error(path_ + ": cannot write: Input/output error");
      }
      fs_->outputs[path_] = data_;
      return Status::OK();
    }

   private:
    FakeFileSystem* fs_;
    std::string path_;
    std::string data_;
  };
};

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_FAKE_FILE_SYSTEM_H_
