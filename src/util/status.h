// Status reports the outcome of an operation of the driver: ok, or an error
// with a message that names the file and, where one applies, the line, as
// "FILE:LINE: what is wrong". The boundary prints it once.

#ifndef NATJOIN_UTIL_STATUS_H_
#define NATJOIN_UTIL_STATUS_H_

#include <string>
#include <utility>

namespace natjoin::internal {

class Status {
 public:
  Status() = default;

  static Status OK() { return Status(); }
  static Status Error(std::string message) {
    return Status(std::move(message));
  }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message)
      : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_UTIL_STATUS_H_
