// The output file: the echo of the input text, then the result table in the
// table text form, written as the rows are produced.

#ifndef NATJOIN_DRIVER_OUTPUT_H_
#define NATJOIN_DRIVER_OUTPUT_H_

#include <functional>
#include <string_view>
#include <vector>

#include "driver/file.h"
#include "driver/input_file.h"
#include "driver/status.h"
#include "table/pipeline.h"

namespace natjoin::internal {

// Writes the echo of `input` (each line of the input, CR LF line ends
// written as LF, followed by one more "\n"), then the header line of a
// table named `name` with the attributes of `pipeline`, then each row of
// `pipeline` run on `rows`, and commits the file. A failed write ends the
// writing and is returned; the file is then not committed. When `source`,
// the file whose bytes `input` and `rows` are, is given and has changed
// since it was read, that is returned instead of committing, and instead of
// a failed write.
Status WriteOutput(std::string_view input, std::string_view name,
                   const JoinPipeline& pipeline, RowSource& rows,
                   OutputFile* file, const InputFile* source = nullptr);

// The same, with the result's attributes given, and its rows written by
// `write_rows` to the sink it is given; echoing the file `input`, in memory
// or read in pieces, which is also the source checked. Throws
// InputReadError when a piece of it cannot be read.
Status WriteOutput(const InputFile& input, std::string_view name,
                   const std::vector<AttributeRef>& attributes,
                   const std::function<void(RowSink&)>& write_rows,
                   OutputFile* file);

}  // namespace natjoin::internal

#endif  // NATJOIN_DRIVER_OUTPUT_H_
