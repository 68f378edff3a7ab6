// Micro-benchmarks of natjoin's stages on generated in-memory inputs: reading
// the input text, the join of two tables (key join, fan-out, cross product),
// writing a table, the whole streamed fold from the text to the output, and
// the key index alone, on random keys and on keys made to collide.
// Every benchmark takes a row count as its argument; the smallest, 1000, lets
// CI run each one once in a moment (--benchmark_filter='/1000$').

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "command/fold.h"
#include "input/input_file.h"
#include "input/reader.h"
#include "input/scan.h"
#include "join/key_index.h"
#include "natjoin/table.h"
#include "output/file.h"
#include "output/output.h"
#include "spill/memory_plan.h"
#include "support/colliding_keys.h"
#include "support/memory_spill.h"
#include "support/parse_input.h"
#include "support/table_output.h"
#include "table/value_list.h"
#include "util/large_allocator.h"

namespace natjoin::internal {
namespace {

// An OutputFile that keeps the bytes in memory. Clear() empties it but keeps
// its capacity, so repeated writes measure the writer, not the allocator.
class MemoryOutputFile : public OutputFile {
 public:
  Status Append(std::string_view bytes) override {
    data_.append(bytes);
    return Status::OK();
  }
  Status Commit() override { return Status::OK(); }

  void Clear() { data_.clear(); }
  size_t size() const { return data_.size(); }

 private:
  std::string data_;
};

// An input text and the tables read from it, which view its bytes.
struct Input {
  std::string_view text;
  std::shared_ptr<ByteArena> storage = std::make_shared<ByteArena>();
  ParsedInput parsed;
};

std::vector<int> Permutation(int n, std::mt19937* rng) {
  std::vector<int> ids(n);
  for (int i = 0; i < n; ++i) ids[i] = i;
  std::shuffle(ids.begin(), ids.end(), *rng);
  return ids;
}

std::string ShortText(std::mt19937* rng) {
  char text[16];
  std::snprintf(text, sizeof(text), "%07x",
                static_cast<unsigned>((*rng)() & 0xfffffff));
  return text;
}

// A block "name(key int, other text)" with one row per key.
std::string KeyBlock(const char* name, const char* other,
                     const std::vector<int>& keys, std::mt19937* rng) {
  std::string block = std::string(name) + "(id int, " + other + " text)\n";
  for (int key : keys) {
    block += std::to_string(key) + "," + ShortText(rng) + "\n";
  }
  return block;
}

// A block "name(attribute int)" holding 0 .. rows-1.
std::string SingleColumnBlock(const char* name, const char* attribute,
                              int rows) {
  std::string block = std::string(name) + "(" + attribute + " int)\n";
  for (int i = 0; i < rows; ++i) block += std::to_string(i) + "\n";
  return block;
}

std::string JoinInput(const std::string& a, const std::string& b) {
  return "JOIN(A,B)\n--\n" + a + "\n" + b;
}

// A and B hold `rows` rows each with the same ids in different orders.
std::string KeyJoinText(int rows) {
  std::mt19937 rng(1);
  const std::string a = KeyBlock("A", "x", Permutation(rows, &rng), &rng);
  return JoinInput(a, KeyBlock("B", "y", Permutation(rows, &rng), &rng));
}

// B holds `rows` rows whose ids are drawn from A's rows / 20 ids.
std::string FanOutText(int rows) {
  std::mt19937 rng(2);
  const int keys = std::max(1, rows / 20);
  std::vector<int> drawn(rows);
  std::uniform_int_distribution<int> pick(0, keys - 1);
  for (int& id : drawn) id = pick(rng);
  const std::string a = KeyBlock("A", "x", Permutation(keys, &rng), &rng);
  return JoinInput(a, KeyBlock("B", "y", drawn, &rng));
}

// A and B share no attribute; their cross product has about `rows` rows.
std::string CrossText(int rows) {
  const int b_rows = std::max(1, static_cast<int>(std::sqrt(rows / 2.0)));
  return JoinInput(SingleColumnBlock("A", "a", 2 * b_rows),
                   SingleColumnBlock("B", "b", b_rows));
}

// Copies `text` into storage of the kind natjoin reads its input into.
void Load(const std::string& text, Input* input) {
  LargeBuffer bytes(text.size() + 1);
  std::memcpy(bytes.data(), text.data(), text.size());
  input->text = std::string_view(input->storage->Adopt(std::move(bytes)).data(),
                                 text.size());
}

bool Parse(benchmark::State& state, const Input& input, ParsedInput* out) {
  const Status s = ParseInput("bench", input.text, input.storage, out);
  if (!s.ok()) state.SkipWithError(s.message().c_str());
  return s.ok();
}

int Rows(const benchmark::State& state) {
  return static_cast<int>(state.range(0));
}

void BenchReadInput(benchmark::State& state) {
  Input input;
  Load(KeyJoinText(Rows(state)), &input);
  for (auto _ : state) {
    ParsedInput parsed;
    if (!Parse(state, input, &parsed)) return;
    benchmark::DoNotOptimize(parsed.tables.data());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(input.text.size()));
}

// The natural join of the input's two tables, made by `make` for the
// benchmark's size, as operator+.
void BenchJoin(benchmark::State& state, std::string (*make)(int)) {
  Input input;
  Load(make(Rows(state)), &input);
  if (!Parse(state, input, &input.parsed)) return;
  const Table& left = input.parsed.tables[0];
  const Table& right = input.parsed.tables[1];
  int result_rows = 0;
  for (auto _ : state) {
    const Table result = left + right;
    result_rows = result.GetRowNum();
  }
  state.SetItemsProcessed(state.iterations() * result_rows);
}

void BenchWriteOutput(benchmark::State& state) {
  Input input;
  Load(KeyJoinText(Rows(state)), &input);
  if (!Parse(state, input, &input.parsed)) return;
  const Table result = input.parsed.tables[0] + input.parsed.tables[1];
  MemoryOutputFile file;
  for (auto _ : state) {
    file.Clear();
    const Status s = WriteOutput(input.text, result, &file);
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(file.size()));
}

// The whole run after the input made by `make` is read: scan it, plan the
// fold and stream the output, as natjoin does.
void BenchFold(benchmark::State& state, std::string (*make)(int)) {
  Input input;
  Load(make(Rows(state)), &input);
  LargeBuffer bytes(input.text.size());
  std::memcpy(bytes.data(), input.text.data(), input.text.size());
  const std::unique_ptr<InputFile> in =
      InputFile::FromBuffer(std::move(bytes), input.text.size());
  MemoryOutputFile file;
  for (auto _ : state) {
    file.Clear();
    InputLayout layout;
    Status s = ScanInput("bench", in->bytes(), &layout);
    if (s.ok()) {
      MemorySpillSpace space;
      Fold fold(layout, MemoryPlan::ForBudget(UINT64_MAX), &space);
      fold.Start();
      s = WriteOutput(
          *in, fold.name(), fold.attributes(),
          [&](RowSink& sink) { fold.Run(sink); }, &file);
    }
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(file.size()));
}

// `rows` distinct random keys of `length` bytes, letters and digits.
std::vector<std::string> RandomKeys(int rows, int length) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> pick(0, sizeof(kAlphabet) - 2);
  std::unordered_set<std::string> seen;
  std::vector<std::string> keys;
  while (keys.size() < static_cast<size_t>(rows)) {
    std::string key(length, ' ');
    for (char& c : key) c = kAlphabet[pick(rng)];
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  return keys;
}

// Builds a key index on `keys` and probes it with each of them in another
// order, as a key join does.
void BenchKeyIndex(benchmark::State& state,
                   const std::vector<std::string>& keys) {
  const ValueList column(keys);
  std::vector<std::string_view> probes;
  std::mt19937 rng(4);
  for (const int i : Permutation(static_cast<int>(keys.size()), &rng)) {
    probes.push_back(column[i]);
  }
  uint64_t found = 0;
  for (auto _ : state) {
    const KeyIndex index({column.packed().data()}, column.size());
    for (const std::string_view& key : probes) {
      found += index.Find(index.HashOf(&key), &key).count;
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(keys.size()));
}

void BenchKeyIndexRandom(benchmark::State& state, int length) {
  BenchKeyIndex(state, RandomKeys(Rows(state), length));
}

// 288-byte keys that share one fast hash under every seed.
void BenchKeyIndexColliding(benchmark::State& state) {
  BenchKeyIndex(state, CollidingKeys(18, Rows(state)));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BenchReadInput)->Apply(Sizes);
BENCHMARK_CAPTURE(BenchJoin, Key, KeyJoinText)->Apply(Sizes);
BENCHMARK_CAPTURE(BenchJoin, FanOut, FanOutText)->Apply(Sizes);
BENCHMARK_CAPTURE(BenchJoin, Cross, CrossText)->Apply(Sizes);
BENCHMARK(BenchWriteOutput)->Apply(Sizes);
BENCHMARK_CAPTURE(BenchFold, Key, KeyJoinText)->Apply(Sizes);
BENCHMARK_CAPTURE(BenchFold, FanOut, FanOutText)->Apply(Sizes);
BENCHMARK_CAPTURE(BenchFold, Cross, CrossText)->Apply(Sizes);

// At most 2^18 keys collide; the same sizes for the random keys compare.
void IndexSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(32000)->Arg(250000)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BenchKeyIndexRandom, 4, 4)->Apply(IndexSizes);
BENCHMARK_CAPTURE(BenchKeyIndexRandom, 8, 8)->Apply(IndexSizes);
BENCHMARK_CAPTURE(BenchKeyIndexRandom, 16, 16)->Apply(IndexSizes);
BENCHMARK_CAPTURE(BenchKeyIndexRandom, 288, 288)->Apply(IndexSizes);
BENCHMARK(BenchKeyIndexColliding)->Apply(IndexSizes);

}  // namespace
}  // namespace natjoin::internal

BENCHMARK_MAIN();
