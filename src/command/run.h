// One run of natjoin: read the input file, join the listed tables, write the
// output file. The input is read completely, and every table is joined,
// before the output is opened, so an error leaves the output untouched.

#ifndef NATJOIN_COMMAND_RUN_H_
#define NATJOIN_COMMAND_RUN_H_

#include <ostream>
#include <string>

#include "output/file.h"
#include "util/status.h"

namespace natjoin::internal {

// Runs natjoin from `input_path` to `output_path` on `fs`. A failure thrown
// inside the run becomes an error: "out of memory" for an allocation that
// failed, the limit's own message when the engine cannot represent the data.
Status RunJoin(const std::string& input_path, const std::string& output_path,
               FileSystem* fs);

// What `--help` and `-h` print: the usage line, what natjoin does, the form
// of its input and its options.
std::string HelpText();

// The whole command line: checks the arguments, runs, and prints at most one
// line to `err`; `--help`, `-h` and `--version` alone print to `out`. Returns
// the exit status: 0 on success, 1 on an error, 2 on a usage error.
int Main(int argc, const char* const* argv, FileSystem* fs, std::ostream& out,
         std::ostream& err);

}  // namespace natjoin::internal

#endif  // NATJOIN_COMMAND_RUN_H_
