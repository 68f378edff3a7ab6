// The output file: the echo of the input text, then the result table in the
// table text form, written as the rows are produced.

#ifndef NATJOIN_OUTPUT_OUTPUT_H_
#define NATJOIN_OUTPUT_OUTPUT_H_

#include <functional>
#include <string_view>
#include <vector>

#include "input/input_file.h"
#include "output/file.h"
#include "table/row_stream.h"
#include "table/schema_merge.h"
#include "util/status.h"

namespace natjoin::internal {

// Writes the echo of the file `input`, in memory or read in pieces (each
// line of the input, CR LF line ends written as LF, followed by one more
// "\n"), then the header line of a table named `name` with `attributes`,
// then the rows that `write_rows` writes to the sink it is given, and
// commits the file. A failed write ends the writing and is returned; the
// file is then not committed. When `input` has changed since it was read,
// that is returned instead of committing, and instead of a failed write.
// Throws InputReadError when a piece of `input` cannot be read.
Status WriteOutput(const InputFile& input, std::string_view name,
                   const std::vector<AttributeRef>& attributes,
                   const std::function<void(RowSink&)>& write_rows,
                   OutputFile* file);

}  // namespace natjoin::internal

#endif  // NATJOIN_OUTPUT_OUTPUT_H_
