// CopiedRows gives the rows of a source as copies, so that the views of a
// row stay valid while the source gives `kept` more: what JoinPipeline::Run
// asks of its source, for sources whose views last one row. It holds the
// copies of the last rows given. Not thread-safe.

#ifndef NATJOIN_JOIN_COPIED_ROWS_H_
#define NATJOIN_JOIN_COPIED_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "table/row_stream.h"

namespace natjoin::internal {

class CopiedRows final : public RowSource {
 public:
  // The rows of `rows`, of `width` values each, which must outlive this.
  CopiedRows(RowSource* rows, size_t width, size_t kept)
      : rows_(rows), width_(width), values_(width), copies_(kept + 1) {}

  bool Next(std::string_view* values) override {
    if (!rows_->Next(values_.data())) return false;
    std::string& copy = copies_[next_++ % copies_.size()];
    copy.clear();
    for (size_t i = 0; i < width_; ++i) copy += values_[i];
    const char* p = copy.data();
    for (size_t i = 0; i < width_; ++i) {
      values[i] = std::string_view(p, values_[i].size());
      p += values_[i].size();
    }
    return true;
  }

  uint64_t number() const override { return rows_->number(); }

 private:
  RowSource* rows_;
  size_t width_;
  std::vector<std::string_view> values_;
  std::vector<std::string> copies_;
  size_t next_ = 0;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_JOIN_COPIED_ROWS_H_
