// WriteOutput for a table in hand: the output file of a run whose result is
// `result`, for the tests and benchmarks of the writer. The run itself
// writes the rows of its pipeline as they come (see output/output.h).

#ifndef NATJOIN_TESTS_SUPPORT_TABLE_OUTPUT_H_
#define NATJOIN_TESTS_SUPPORT_TABLE_OUTPUT_H_

#include <string_view>

#include "input/input_file.h"
#include "join/pipeline.h"
#include "natjoin/table.h"
#include "output/file.h"
#include "output/output.h"
#include "table/table_rows.h"
#include "util/status.h"

namespace natjoin::internal {

// An input file whose bytes are a text the caller keeps, never changed.
class TextInputFile final : public InputFile {
 public:
  explicit TextInputFile(std::string_view text) : text_(text) {}
  std::string_view bytes() const override { return text_; }
  Status CheckUnchanged() const override { return Status::OK(); }

 private:
  std::string_view text_;
};

// Writes the echo of `input`, then `result` in the table text form, and
// commits `file`, as the other WriteOutput() does.
inline Status WriteOutput(std::string_view input, const Table& result,
                          OutputFile* file) {
  const JoinPipeline pipeline(AttributesOf(result));
  TableRowSource rows(result);
  return WriteOutput(
      TextInputFile(input), result.GetName(), pipeline.attributes(),
      [&](RowSink& sink) { pipeline.Run(rows, sink); }, file);
}

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_TABLE_OUTPUT_H_
