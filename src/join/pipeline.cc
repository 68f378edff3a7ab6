#include "join/pipeline.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "join/group_order.h"
#include "table/table_access.h"
#include "table/table_rows.h"
#include "util/prefetch.h"

namespace natjoin::internal {

// One join of the chain: the table joined, and how its rows are matched.
struct JoinPipeline::Step {
  std::vector<const PackedValue*> columns;  // of the joined table
  // The result values compared with the index's key, in key order.
  std::vector<ValueSource> key;
  const KeyIndex* index;  // null when every row matches
  uint32_t rows;
};

// What the pipeline remembers of one joined table.
struct JoinPipeline::TableState {
  // Indexes built on the table, by key columns.
  std::vector<std::pair<std::vector<size_t>, std::unique_ptr<KeyIndex>>>
      indexes;
  // Where the value of each of the table's columns comes from in the result
  // (the result attribute it was matched with, or its own, new one) as of
  // the table's last join.
  std::vector<ValueSource> column_sources;
  // The schema_version_ under which joining the table again was found to
  // change nothing; while the version stays, it still changes nothing.
  size_t no_change_at_version = std::numeric_limits<size_t>::max();
};

JoinPipeline::JoinPipeline(std::vector<AttributeRef> start,
                           size_t min_copy_rows)
    : start_width_(start.size()),
      min_copy_rows_(min_copy_rows),
      schema_(start),
      attributes_(std::move(start)) {
  for (size_t i = 0; i < attributes_.size(); ++i) {
    sources_by_id_.push_back({0, static_cast<uint32_t>(i)});
  }
  sources_ = sources_by_id_;
}

JoinPipeline::~JoinPipeline() = default;

const KeyIndex* JoinPipeline::IndexFor(TableState& state, const Table& table,
                                       const std::vector<size_t>& key_columns,
                                       size_t rows) {
  for (const auto& [columns, index] : state.indexes) {
    if (columns == key_columns) return index.get();
  }
  const std::vector<const ValueList*> all =
      internal::TableAccess::ValuesOf(table);
  std::vector<const PackedValue*> key;
  key.reserve(key_columns.size());
  for (size_t column : key_columns) key.push_back(all[column]->packed().data());
  state.indexes.emplace_back(key_columns,
                             std::make_unique<KeyIndex>(std::move(key), rows));
  return state.indexes.back().second.get();
}

bool JoinPipeline::AddStep(const Table& right, size_t id) {
  return Join(right, id, nullptr);
}

bool JoinPipeline::AddStep(const Table& right, size_t id,
                           const std::vector<AttributeRef>& attributes) {
  return Join(right, id, &attributes);
}

bool JoinPipeline::Join(const Table& right, size_t id,
                        const std::vector<AttributeRef>* attributes) {
  ++add_step_calls_;
  joined_ = true;
  if (id >= tables_.size()) tables_.resize(id + 1);
  TableState& state = tables_[id];
  if (state.no_change_at_version == schema_version_) return true;

  const std::vector<AttributeRef> right_attributes =
      attributes != nullptr ? *attributes : AttributesOf(right);
  const size_t rows = RowCount(right);
  if (rows > KeyIndex::kMaxRows) KeyIndex::ThrowTooManyRows();
  const SchemaMerge merged = schema_.Merge(right_attributes);
  const auto level = static_cast<uint32_t>(steps_.size() + 1);
  std::vector<ValueSource> column_sources(right_attributes.size());
  for (size_t i = 0; i < merged.left_key.size(); ++i) {
    column_sources[merged.right_key[i]] = sources_by_id_[merged.left_key[i]];
  }
  for (const SchemaMerge::Added& added : merged.added) {
    column_sources[added.position] = {level,
                                      static_cast<uint32_t>(added.position)};
  }
  const KeyIndex* index = merged.right_key.empty()
                              ? nullptr
                              : IndexFor(state, right, merged.right_key, rows);
  const bool filters =
      merged.added.empty() && index != nullptr && index->AllKeysDistinct();
  // Every row already matches exactly one row of the table, the one it was
  // matched with or filled from before: the join keeps every row as it is.
  if (filters && column_sources == state.column_sources) {
    state.no_change_at_version = schema_version_;
    return true;
  }

  Step step;
  for (const ValueList* values : internal::TableAccess::ValuesOf(right)) {
    step.columns.push_back(values->packed().data());
  }
  for (size_t left : merged.left_key) step.key.push_back(sources_by_id_[left]);
  step.index = index;
  step.rows = static_cast<uint32_t>(rows);
  if (!merged.added.empty()) {
    schema_.Add(merged, right_attributes);
    for (const SchemaMerge::Added& added : merged.added) {
      sources_by_id_.push_back({level, static_cast<uint32_t>(added.position)});
    }
    ++schema_version_;
    order_stale_ = true;
  }
  max_key_ = std::max(max_key_, step.key.size());
  steps_.push_back(std::move(step));
  state.column_sources = std::move(column_sources);
  return filters;
}

size_t JoinPipeline::steps() const { return steps_.size(); }

const std::vector<AttributeRef>& JoinPipeline::attributes() const {
  UpdateOrder();
  return attributes_;
}

void JoinPipeline::UpdateOrder() const {
  const std::lock_guard<std::mutex> lock(order_mutex_);
  if (!order_stale_) return;
  const std::vector<size_t> order = schema_.Order();
  attributes_.resize(order.size());
  sources_.resize(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    attributes_[i] = schema_.attribute(order[i]);
    sources_[i] = sources_by_id_[order[i]];
  }
  order_stale_ = false;
}

// The state of one Run(). Starting rows are taken in batches. For each row
// of a batch, the first rows it matches in the first steps (its first path)
// are found for the whole batch at once, in stages: each stage starts
// loading what the next one reads, for every row, before the next stage
// reads any of it, so that the loads of many rows overlap. The nested loops
// then run row by row, the first path already found.
//
// A first table too large for the caches is probed further ahead, when the
// starting rows' views last: rows are read a window of many batches at a
// time, and the slot of each row of the window is read before the first
// batch runs. Each row's guessed group (KeyIndex::Guess()) then starts
// loading many rows before its row is reached, by addresses that depend on
// nothing else, so that every probe waits on one load at most.
class JoinPipeline::Runner {
 public:
  Runner(const JoinPipeline& pipeline, RowSink& sink)
      : p_(pipeline),
        sink_(sink),
        levels_(p_.steps_.size()),
        staged_(std::min(levels_, kMaxStaged)),
        columns_read_(ColumnsRead(pipeline)),
        batch_rows_(std::clamp<size_t>(
            kBatchValues / std::max<size_t>(p_.start_width_, 1), 1, kBatch)),
        hashes_(kBatch),
        guesses_(kBatch),
        paths_(kBatch * (staged_ + 1)),
        rows_(levels_ + 1),
        frames_(levels_ + 1),
        key_(std::max<size_t>(p_.max_key_, 1)),
        out_(p_.attributes_.size()),
        columns_(levels_ + 1),
        copied_(levels_ + 1),
        copies_(levels_ + 1),
        visited_(levels_ + 1) {
    for (size_t level = 1; level <= levels_; ++level) {
      columns_[level] = p_.steps_[level - 1].columns;
    }
  }

  void Run(RowSource& source) {
    const size_t width = std::max<size_t>(p_.start_width_, 1);
    guess_ahead_ = source.ViewsLast() && levels_ > 0 &&
                   p_.steps_[0].index != nullptr &&
                   p_.steps_[0].rows >= kCachedRows;
    const size_t window_rows =
        guess_ahead_ ? std::max(batch_rows_, kWindowValues / width)
                     : batch_rows_;
    window_.resize(window_rows * width);
    numbers_.resize(window_rows);
    if (guess_ahead_) {
      first_hashes_.resize(window_rows);
      first_guesses_.resize(window_rows);
    }
    for (bool more = true; more;) {
      window_end_ = ReadWindow(source, window_rows, &more);
      if (guess_ahead_) GuessFirstGroups();
      for (at_ = 0; at_ < window_end_; at_ += batch_rows_) {
        const size_t n = std::min(batch_rows_, window_end_ - at_);
        batch_ = &window_[at_ * p_.start_width_];
        for (size_t level = 1; level <= levels_; ++level) CopyIfVisited(level);
        for (size_t level = 1; level <= staged_; ++level) StageLevel(level, n);
        for (size_t i = 0; i < n; ++i) {
          sink_.BeginRow(numbers_[at_ + i]);
          RunRow(&batch_[i * p_.start_width_], &paths_[i * (staged_ + 1)]);
        }
      }
    }
  }

 private:
  static constexpr size_t kBatch = 32;
  // A batch of wide rows holds fewer of them: at most about this many
  // values, and one row.
  static constexpr size_t kBatchValues = 4096;
  static constexpr size_t kMaxStaged = 8;
  // A window holds about this many values of starting rows, and at least a
  // batch.
  static constexpr size_t kWindowValues = size_t{1} << 15;
  // How many rows ahead a window's guessed groups start loading: their
  // first rows, then, half as far ahead, their keys.
  static constexpr size_t kGuessAhead = 64;
  // How far ahead the rows of a group are loaded.
  static constexpr uint32_t kAhead = 8;
  // Tables of fewer rows stay in the caches: the first rows of their
  // groups are not loaded ahead.
  static constexpr size_t kCachedRows = size_t{1} << 16;

  struct Frame {
    KeyIndex::Group group;
    uint32_t next;
  };

  // Reads up to `most` starting rows into the window, fewer once the copies
  // of rows whose views do not last reach kBatchBytes. Returns how many;
  // `more` turns false once the source has no rows left.
  size_t ReadWindow(RowSource& source, size_t most, bool* more) {
    const size_t width = p_.start_width_;
    const bool copy = !source.ViewsLast();
    size_t n = 0;
    copies_of_rows_.clear();
    while (n < most && (n == 0 || copies_of_rows_.size() < kBatchBytes)) {
      *more = source.Next(&window_[n * width]);
      if (!*more) break;
      if (copy) CopyRow(&window_[n * width]);
      numbers_[n++] = source.number();
    }
    if (copy) PointAtCopies(n * width);
    return n;
  }

  // Appends the values of `row` to copies_of_rows_; PointAtCopies() then
  // makes the window view them, once no more appends can move them.
  void CopyRow(const std::string_view* row) {
    for (size_t i = 0; i < p_.start_width_; ++i) {
      copies_of_rows_.append(row[i]);
    }
  }
  void PointAtCopies(size_t values) {
    const char* p = copies_of_rows_.data();
    for (size_t i = 0; i < values; ++i) {
      window_[i] = std::string_view(p, window_[i].size());
      p += window_[i].size();
    }
  }

  // For each level, the columns of its table that later steps or the result
  // read.
  static std::vector<std::vector<uint32_t>> ColumnsRead(const JoinPipeline& p) {
    std::vector<std::vector<bool>> marked(p.steps_.size() + 1);
    marked[0].resize(p.start_width_);
    for (size_t level = 1; level <= p.steps_.size(); ++level) {
      marked[level].resize(p.steps_[level - 1].columns.size());
    }
    std::vector<std::vector<uint32_t>> columns(p.steps_.size() + 1);
    auto note = [&](ValueSource s) {
      if (marked[s.level][s.column]) return;
      marked[s.level][s.column] = true;
      columns[s.level].push_back(s.column);
    };
    for (const ValueSource& s : p.sources_) note(s);
    for (const Step& step : p.steps_) {
      for (const ValueSource& s : step.key) note(s);
    }
    return columns;
  }

  // Makes `level`, once the copy pays for the rows visited, read a copy of the
  // columns read in the order of the index's groups: a group's rows are then
  // one run of memory, and the level's rows are numbered by their place in the
  // copy. REQUIRES: no row number of `level` is held (between batches).
  void CopyIfVisited(size_t level) {
    const Step& step = p_.steps_[level - 1];
    if (copied_[level] != nullptr || step.rows < p_.min_copy_rows_ ||
        !GroupOrderCopy::Pays(step.index, step.rows, visited_[level])) {
      return;
    }
    for (uint32_t c : columns_read_[level]) {
      columns_[level][c] = copies_[level].AddColumn(
          step.columns[c], step.index->RowsByGroup(), step.rows);
    }
    copied_[level] = step.index;
  }

  // `group`, found in the index of `level`, with its rows numbered as the
  // level numbers them.
  KeyIndex::Group InLevelOrder(size_t level,
                               const KeyIndex::Group& group) const {
    const KeyIndex* index = copied_[level];
    return index == nullptr ? group : index->InGroupOrder(group);
  }

  std::string_view ValueAt(ValueSource s, const std::string_view* start,
                           uint32_t row) const {
    if (s.level == 0) return start[s.column];
    return ValueList::Unpack(columns_[s.level][s.column][row]);
  }

  std::string_view Value(ValueSource s, const std::string_view* start) const {
    return ValueAt(s, start, rows_[s.level]);
  }

  // Start loading the values of `row` of `level` that are read: where they
  // are, then (once that has arrived) their bytes.
  void PrefetchRow(size_t level, uint32_t row) const {
    for (uint32_t c : columns_read_[level]) {
      PrefetchLine(&columns_[level][c][row]);
    }
  }
  void PrefetchRowBytes(size_t level, uint32_t row) const {
    for (uint32_t c : columns_read_[level]) {
      PrefetchLine(ValueList::Unpack(columns_[level][c][row]).data());
    }
  }

  // True when the first path of batch row `i` reaches `level`.
  bool Reaches(size_t i, size_t level) const {
    const KeyIndex::Group* path = &paths_[i * (staged_ + 1)];
    for (size_t l = 1; l < level; ++l) {
      if (path[l].count == 0) return false;
    }
    return true;
  }

  void LoadKey(const Step& step, size_t i) {
    const std::string_view* start = &batch_[i * p_.start_width_];
    const KeyIndex::Group* path = &paths_[i * (staged_ + 1)];
    for (size_t k = 0; k < step.key.size(); ++k) {
      const ValueSource s = step.key[k];
      key_[k] = ValueAt(s, start, path[s.level].first);
    }
  }

  // Finds the first group of `level` for each of the first n rows of the
  // batch whose first path reaches that far.
  void StageLevel(size_t level, size_t n) {
    const Step& step = p_.steps_[level - 1];
    const size_t stride = staged_ + 1;
    if (step.index == nullptr) {
      for (size_t i = 0; i < n; ++i) {
        paths_[i * stride + level] = KeyIndex::Group{0, step.rows, nullptr};
      }
      return;
    }
    const KeyIndex& index = *step.index;
    const bool ahead = level == 1 && guess_ahead_;
    if (ahead) {
      LoadGuessesAhead(index, n);
    } else {
      GuessGroups(level, n);
    }
    const uint64_t* hashes = ahead ? &first_hashes_[at_] : hashes_.data();
    const uint32_t* guesses = ahead ? &first_guesses_[at_] : guesses_.data();
    for (size_t i = 0; i < n; ++i) {
      paths_[i * stride + level] = KeyIndex::Group{};
      if (!Reaches(i, level)) continue;
      LoadKey(step, i);
      const KeyIndex::Group group = InLevelOrder(
          level, index.FindGuessed(guesses[i], hashes[i], key_.data()));
      paths_[i * stride + level] = group;
      if (group.count > 0) PrefetchRow(level, group.first);
    }
    for (size_t i = 0; i < n; ++i) {
      const KeyIndex::Group& group = paths_[i * stride + level];
      if (group.count > 0) PrefetchRowBytes(level, group.first);
    }
  }

  // Finds the hash and the guessed group at `level` of each of the first n
  // rows of the batch whose first path reaches that far, and starts loading
  // the groups' first keys when the table does not stay in the caches.
  void GuessGroups(size_t level, size_t n) {
    const Step& step = p_.steps_[level - 1];
    const KeyIndex& index = *step.index;
    for (size_t i = 0; i < n; ++i) {
      if (!Reaches(i, level)) continue;
      LoadKey(step, i);
      hashes_[i] = index.HashOf(key_.data());
      index.Prefetch(hashes_[i]);
    }
    const bool cached = step.rows < kCachedRows;
    for (size_t i = 0; i < n; ++i) {
      if (!Reaches(i, level)) continue;
      guesses_[i] = index.Guess(hashes_[i]);
      if (!cached) LoadGuess(level, index, guesses_[i]);
    }
    if (cached) return;
    for (size_t i = 0; i < n; ++i) {
      if (Reaches(i, level)) index.PrefetchGuessedKey(guesses_[i]);
    }
  }

  // Starts loading where the first key of the group `guess` of `level` is.
  void LoadGuess(size_t level, const KeyIndex& index, uint32_t guess) {
    index.PrefetchGuess(guess);
    // Distinct keys: the row guessed is the one found, so its values load
    // beside its key.
    if (index.AllKeysDistinct() && guess != KeyIndex::kNoGroup) {
      PrefetchRow(level, guess);
    }
  }

  // The hash and the guessed group in the first table of every row of the
  // window, the slots loaded a few rows ahead; then starts loading the
  // groups of the window's first rows.
  void GuessFirstGroups() {
    constexpr size_t kSlotAhead = 16;
    const Step& step = p_.steps_[0];
    const KeyIndex& index = *step.index;
    for (size_t r = 0; r < window_end_; ++r) {
      const std::string_view* start = &window_[r * p_.start_width_];
      for (size_t k = 0; k < step.key.size(); ++k) {
        key_[k] = start[step.key[k].column];
      }
      first_hashes_[r] = index.HashOf(key_.data());
    }
    for (size_t r = 0; r < window_end_; ++r) {
      if (r + kSlotAhead < window_end_) {
        index.Prefetch(first_hashes_[r + kSlotAhead]);
      }
      first_guesses_[r] = index.Guess(first_hashes_[r]);
    }
    // The rows the first batch cannot load ahead for.
    for (size_t r = 0; r < std::min(kGuessAhead, window_end_); ++r) {
      LoadGuess(1, index, first_guesses_[r]);
    }
    for (size_t r = 0; r < std::min(kGuessAhead / 2, window_end_); ++r) {
      index.PrefetchGuessedKey(first_guesses_[r]);
    }
  }

  // Starts loading the guessed groups of the rows kGuessAhead past each of
  // the batch's n rows, and their first keys half as far past.
  void LoadGuessesAhead(const KeyIndex& index, size_t n) {
    constexpr size_t kKeyAhead = kGuessAhead / 2;
    const size_t end = window_end_;
    for (size_t r = at_; r < at_ + n; ++r) {
      if (r + kGuessAhead < end) {
        LoadGuess(1, index, first_guesses_[r + kGuessAhead]);
      }
      if (r + kKeyAhead < end) {
        index.PrefetchGuessedKey(first_guesses_[r + kKeyAhead]);
      }
    }
  }

  KeyIndex::Group Match(size_t level, const std::string_view* start) {
    const Step& step = p_.steps_[level - 1];
    if (step.index == nullptr) return KeyIndex::Group{0, step.rows, nullptr};
    for (size_t k = 0; k < step.key.size(); ++k) {
      key_[k] = Value(step.key[k], start);
    }
    return InLevelOrder(
        level, step.index->Find(step.index->HashOf(key_.data()), key_.data()));
  }

  void Emit(const std::string_view* start) {
    for (size_t a = 0; a < out_.size(); ++a) {
      out_[a] = Value(p_.sources_[a], start);
    }
    sink_.Write(out_.data());
  }

  // Moves `level` to the first row of its new group, and starts loading
  // where the values of the rows after it are.
  void StartGroup(size_t level) {
    const KeyIndex::Group& group = frames_[level].group;
    visited_[level] += group.count;
    const uint32_t ahead = std::min(group.count, 2 * kAhead);
    for (uint32_t i = 1; i < ahead; ++i) PrefetchRow(level, group.Row(i));
    Advance(level);
  }

  // Moves `level` to the next row of its group and starts loading the rows
  // after it. Returns false when the group has no more rows.
  bool Advance(size_t level) {
    Frame& frame = frames_[level];
    if (frame.next >= frame.group.count) return false;
    rows_[level] = frame.group.Row(frame.next++);
    if (frame.next + 2 * kAhead <= frame.group.count) {
      PrefetchRow(level, frame.group.Row(frame.next + 2 * kAhead - 1));
    }
    if (frame.next + kAhead <= frame.group.count) {
      PrefetchRowBytes(level, frame.group.Row(frame.next + kAhead - 1));
    }
    return true;
  }

  // Walks the nested loops of one starting row; `path` holds its first
  // path, valid until the walk first turns back.
  void RunRow(const std::string_view* start, const KeyIndex::Group* path) {
    size_t level = 1;
    bool first_descent = true;
    for (;;) {
      bool matched = true;
      for (; level <= levels_; ++level) {
        const KeyIndex::Group group = first_descent && level <= staged_
                                          ? path[level]
                                          : Match(level, start);
        if (group.count == 0) {
          matched = false;
          break;
        }
        frames_[level] = Frame{group, 0};
        StartGroup(level);
      }
      if (matched) Emit(start);
      first_descent = false;
      for (;;) {
        if (level == 1) return;
        --level;
        if (Advance(level)) {
          ++level;
          break;
        }
      }
    }
  }

  const JoinPipeline& p_;
  RowSink& sink_;
  const size_t levels_;
  const size_t staged_;  // the first levels, found a batch at a time
  const std::vector<std::vector<uint32_t>> columns_read_;
  const size_t batch_rows_;
  // The starting rows read, their numbers as the source gives them, and,
  // when the source's views do not last, the copies the views point into.
  std::vector<std::string_view> window_;
  std::vector<uint64_t> numbers_;
  std::string copies_of_rows_;
  size_t window_end_ = 0;  // the rows of the window
  size_t at_ = 0;          // the window's row that starts the batch
  const std::string_view* batch_ = nullptr;  // the batch's first row
  // When the first table is probed ahead: each window row's hash and
  // guessed group in it.
  bool guess_ahead_ = false;
  std::vector<uint64_t> first_hashes_;
  std::vector<uint32_t> first_guesses_;
  // Each batch row's hash and guessed group at the level being staged.
  std::vector<uint64_t> hashes_;
  std::vector<uint32_t> guesses_;
  // Per batch row, its first group at each staged level (from 1).
  std::vector<KeyIndex::Group> paths_;
  std::vector<uint32_t> rows_;  // the row each level is at
  std::vector<Frame> frames_;
  std::vector<std::string_view> key_;
  std::vector<std::string_view> out_;
  // By level: the columns its values are read from; the index whose group
  // order they follow, or null when they are the table's own; the copies;
  // the rows of the groups visited so far.
  std::vector<std::vector<const PackedValue*>> columns_;
  std::vector<const KeyIndex*> copied_;
  std::vector<GroupOrderCopy> copies_;
  std::vector<uint64_t> visited_;
};

void JoinPipeline::Run(RowSource& source, RowSink& sink) const {
  UpdateOrder();
  Runner(*this, sink).Run(source);
}

}  // namespace natjoin::internal
