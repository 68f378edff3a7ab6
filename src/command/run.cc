/*
 * Turns a command line into one join run and an exit status. MainOrThrow() answers the options
 * itself and hands two paths to RunJoin(), under which RunOrThrow() opens and scans the input and
 * JoinAndWrite() folds it and writes the output. Failures come back as a Status or are thrown;
 * RunJoin() turns the thrown ones into a Status too, so that one place prints the message.
 */
#include "command/run.h"

#include <exception>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string_view>

#include "command/fold.h"
#include "input/reader.h"
#include "natjoin/version.h"
#include "os/memory_budget.h"
#include "os/spill_space.h"
#include "output/output.h"
#include "util/limit.h"
#include "util/printable.h"

namespace natjoin::internal {

namespace {

constexpr char kUsage[] = "usage: natjoin INPUT OUTPUT\n";

// Kept apart from the usage line, which a usage error prints alone.
constexpr char kHelp[] =
    "\n"
    "Computes the natural join of the tables that INPUT lists and writes\n"
    "OUTPUT: the input, one more line end, then the result table.\n"
    "\n"
    "INPUT is a query line, whose text between its first 5 characters and\n"
    "its last character lists the tables separated by commas; one ignored\n"
    "line; then one block per listed table: a header line\n"
    "name(attr type, attr type, ...), one line per row with the values\n"
    "separated by commas, and an empty line. For example:\n"
    "\n"
    "  JOIN(Emp,Dept)\n"
    "  --\n"
    "  Emp(dept int, name text)\n"
    "  1,ann\n"
    "\n"
    "  Dept(dept int, title text)\n"
    "  1,Sales\n"
    "\n"
    "Options, recognised only as the single argument:\n"
    "  -h, --help   print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "See natjoin(1) for the join rules, the messages and the exit statuses.\n";

// Folds the join list of `layout` in the memory `plan` gives, spilling to
// the temporary directory before the output is created, and writes the
// output.
Status JoinAndWrite(const InputLayout& layout, const MemoryPlan& plan,
                    const InputFile& input, const std::string& output_path,
                    FileSystem* fs) {
  // Declared before the fold, which keeps a pointer to it, and so destroyed after it.
  TemporarySpillSpace space(output_path);
  Fold fold(layout, plan, &space, input.in_memory() ? nullptr : &input);
  fold.Start();
  // Start() may have read the input again, so a change is looked for here, while returning still
  // leaves the output unopened.
  Status s = input.CheckUnchanged();
  if (!s.ok()) return s;
  std::unique_ptr<OutputFile> file;
  s = fs->NewOutputFile(output_path, &file);
  if (!s.ok()) return s;
  // The callback may be called once only, as Fold::Run() uses up the fold's rows.
  return WriteOutput(
      input, fold.name(), fold.attributes(),
      [&](RowSink& sink) { fold.Run(sink); }, file.get());
}

// Lets exceptions pass to RunJoin(). `input` is declared before `layout`, which points into its
// text, and outlives the fold.
Status RunOrThrow(const std::string& input_path, const std::string& output_path,
                  FileSystem* fs) {
  if (!RoomToStart(CurrentMemoryLimits())) {
    return Status::Error("out of memory");
  }
  std::unique_ptr<InputFile> input;
  Status s = fs->OpenInput(input_path, &input);
  if (!s.ok()) return s;
  InputLayout layout;
  s = ScanInput(input_path, *input, &layout);
  if (!s.ok()) {
    // Text that another program changed while it was scanned says nothing
    // of the file: report the change rather than what it broke.
    const Status changed = input->CheckUnchanged();
    return changed.ok() ? s : changed;
  }
  return JoinAndWrite(layout, CurrentMemoryPlan(), *input, output_path, fs);
}

// Writes the help or version text to `out`; a failed write is an error.
int PrintInformation(const std::string& text, std::ostream& out,
                     std::ostream& err) {
  // The flush brings a failed write to light now; text left in the buffer could fail after 0 was
  // returned.
  out << text << std::flush;
  if (out) return 0;
  err << "natjoin: cannot write to standard output\n";
  return 1;
}

}  // namespace

// The handler for std::exception must stay last: placed earlier, it would take std::bad_alloc and
// std::length_error and report them as internal errors.
Status RunJoin(const std::string& input_path, const std::string& output_path,
               FileSystem* fs) {
  try {
    return RunOrThrow(input_path, output_path, fs);
  } catch (const std::bad_alloc&) {
    return Status::Error("out of memory");
  } catch (const SpillError& e) {
    return Status::Error(e.what());
  } catch (const InputReadError& e) {
    return Status::Error(e.what());
  } catch (const LimitExceeded& e) {
    return Status::Error(e.what());
  } catch (const std::length_error&) {
    // Standard containers throw this when asked to grow past max_size(), a size no memory could
    // hold.
    return Status::Error("out of memory");
  } catch (const std::exception& e) {
    return Status::Error("internal error: " + EscapeForMessage(e.what()));
  }
}

std::string HelpText() { return std::string(kUsage) + kHelp; }

namespace {

int MainOrThrow(int argc, const char* const* argv, FileSystem* fs,
                std::ostream& out, std::ostream& err) {
  // With two arguments nothing is taken as an option: `natjoin --help out` reads a file named
  // --help.
  const std::string_view option = argc == 2 ? argv[1] : "";
  if (option == "--help" || option == "-h") {
    return PrintInformation(HelpText(), out, err);
  }
  if (option == "--version") {
    return PrintInformation(std::string("natjoin ") + kVersion + "\n", out,
                            err);
  }
  // A single argument that is no option ends here with status 2; arguments after the second are
  // ignored.
  if (argc < 3) {
    err << kUsage;
    return 2;
  }
  const Status s = RunJoin(argv[1], argv[2], fs);
  if (s.ok()) return 0;
  err << "natjoin: " << s.message() << "\n";
  return 1;
}

}  // namespace

int Main(int argc, const char* const* argv, FileSystem* fs, std::ostream& out,
         std::ostream& err) {
  // The texts and paths made outside RunJoin() allocate too.
  try {
    return MainOrThrow(argc, argv, fs, out, err);
  } catch (const std::bad_alloc&) {
    // A literal, so that reporting the shortage builds no string.
    err << "natjoin: out of memory\n";
    return 1;
  }
}

}  // namespace natjoin::internal
