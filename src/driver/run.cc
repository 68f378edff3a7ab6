/*
 * Carries one join from input file to output file and reports the outcome as an exit code. The
 * bytes read pass through ParseInput and EvaluateJoins to WriteOutput; a failure stops the chain
 * as a Status, or as an exception that RunJoin turns into one.
 */
#include "driver/run.h"

#include <exception>
#include <memory>
#include <new>
#include <stdexcept>

#include "driver/evaluate.h"
#include "driver/output.h"
#include "driver/reader.h"

namespace natjoin {

namespace {

Status RunOrThrow(const std::string& input_path, const std::string& output_path,
                  FileSystem* fs) {
  LargeBuffer contents;
  size_t size = 0;
  Status s = fs->ReadFile(input_path, &contents, &size);
  if (!s.ok()) return s;
  // Parsed values are views into these bytes, so `storage` must own the buffer until WriteOutput
  // returns.
  auto storage = std::make_shared<ByteArena>();
  const std::string_view text(storage->Adopt(std::move(contents)).data(), size);
  ParsedInput input;
  s = ParseInput(input_path, text, storage, &input);
  if (!s.ok()) return s;
  const Table result = EvaluateJoins(input);
  std::unique_ptr<OutputFile> file;
  // Opened only once the result exists, so input that fails to parse never reaches the output
  // path.
  s = fs->NewOutputFile(output_path, &file);
  if (!s.ok()) return s;
  return WriteOutput(text, result, file.get());
}

}  // namespace

Status RunJoin(const std::string& input_path, const std::string& output_path,
               FileSystem* fs) {
  // The std::exception handler must stay last: it would also catch the two types above it.
  try {
    return RunOrThrow(input_path, output_path, fs);
  } catch (const std::bad_alloc&) {
    return Status::Error("out of memory");
  } catch (const std::length_error&) {
    return Status::Error("out of memory");
  } catch (const std::exception& e) {
    return Status::Error(std::string("internal error: ") + e.what());
  }
}

int Main(int argc, const char* const* argv, FileSystem* fs, std::ostream& err) {
  // argv[0] counts too, so 3 means two arguments; further ones are ignored.
  if (argc < 3) {
    err << "usage: natjoin INPUT OUTPUT\n";
    return 2;
  }
  const Status s = RunJoin(argv[1], argv[2], fs);
  if (s.ok()) return 0;
  err << "natjoin: " << s.message() << "\n";
  return 1;
}

}  // namespace natjoin
