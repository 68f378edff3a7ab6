#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "join/pipeline.h"
#include "natjoin/table.h"
#include "table/table_access.h"
#include "table/table_rows.h"

namespace natjoin {
namespace internal {
namespace {

// Builds a Table from result rows whose values live in the operands'
// storage, which the table comes to share once, or copies when it would use
// less than half of it.
class TableBuilder final : public RowSink {
 public:
  explicit TableBuilder(const std::vector<AttributeRef>& attributes)
      : attributes_(attributes), values_(attributes.size()) {}

  void Write(const std::string_view* values) override {
    for (size_t i = 0; i < values_.size(); ++i) {
      values_[i].AppendPacked(ValueList::PackView(values[i], &records_));
      value_bytes_ += ValueList::Footprint(values[i]);
    }
  }

  // The result, named "result". REQUIRES: `operands` are the tables whose
  // rows were written.
  Table Finish(std::initializer_list<const Table*> operands) {
    ValueStore shared(std::move(records_));
    for (const Table* operand : operands) {
      if (const ValueStore* store = internal::TableAccess::StoreOf(*operand)) {
        shared.ShareAll(*store);
      }
    }
    std::vector<internal::ColumnData> columns;
    columns.reserve(values_.size());
    for (size_t i = 0; i < values_.size(); ++i) {
      columns.push_back({std::string(attributes_[i].name),
                         std::string(attributes_[i].type),
                         std::move(values_[i])});
    }
    Table result("result");
    internal::TableAccess::SetColumns(&result, std::move(columns),
                                      std::move(shared), value_bytes_);
    internal::TableAccess::FitStore(&result);
    return result;
  }

 private:
  const std::vector<AttributeRef>& attributes_;
  std::vector<ValueList> values_;
  ValueStore records_;  // the records of long values
  size_t value_bytes_ = 0;
};

}  // namespace
}  // namespace internal

Table operator+(const Table& left, const Table& right) {
  // The result keeps views of the values it is given: they must be the
  // operands' own, never those of a copy that lives as long as the run.
  internal::JoinPipeline pipeline(internal::AttributesOf(left),
                                  /*min_copy_rows=*/SIZE_MAX);
  pipeline.AddStep(right, 0);
  internal::RowCount(left);
  internal::TableRowSource rows(left);
  internal::TableBuilder builder(pipeline.attributes());
  pipeline.Run(rows, builder);
  return builder.Finish({&left, &right});
}

}  // namespace natjoin
