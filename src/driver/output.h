// The output file: the echo of the input text, then the result table in the
// table text form.

#ifndef NATJOIN_DRIVER_OUTPUT_H_
#define NATJOIN_DRIVER_OUTPUT_H_

#include <string_view>

#include "driver/file.h"
#include "driver/status.h"
#include "natjoin/table.h"

namespace natjoin {

// Writes the echo of `input` (each line of the input, CR LF line ends
// written as LF, followed by one more "\n") and then `result` to `file`,
// and commits the file.
Status WriteOutput(std::string_view input, const Table& result,
                   OutputFile* file);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_OUTPUT_H_
