#include "table/schema_merge.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "natjoin/table.h"

namespace natjoin {

namespace {

unsigned char LowerByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

// Compares LowerCase(a) with LowerCase(b) as unsigned bytes, a prefix first,
// without making the copies; names equal once lower-cased compare by their
// exact bytes. Returns <0, 0 (equal names) or >0.
int CompareInMergeOrder(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = LowerByte(a[i]);
    const unsigned char y = LowerByte(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// The first 8 bytes of LowerCase(name) as a big-endian number, a name
// shorter than 8 bytes padded with zero bytes. When the keys of two names
// differ, they order the names as CompareInMergeOrder() does.
uint64_t PrefixKey(std::string_view name) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) {
    key = key << 8 | (i < name.size() ? LowerByte(name[i]) : 0);
  }
  return key;
}

}  // namespace

std::string LowerCase(const std::string& s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(LowerByte(c));
  return lower;
}

namespace internal {

ResultSchema::ResultSchema(const std::vector<AttributeRef>& start) {
  for (const AttributeRef& attribute : start) NewNode(attribute);
  root_ = Build(0, start.size());
}

SchemaMerge ResultSchema::Merge(const std::vector<AttributeRef>& right) const {
  SchemaMerge merge;
  const size_t n = size();
  size_t l = 0;  // the position of the list the merge has reached
  for (size_t r = 0; r < right.size(); ++r) {
    const AttributeRef& ra = right[r];
    Found found{n, kNone};
    if (l < n)
      FindNotBefore(root_, 0, l, {ra.name, PrefixKey(ra.name)}, &found);
    if (found.position == n) {
      // The list is used up: the rest of the right list follows it.
      l = n;
      merge.added.push_back({r, n});
      continue;
    }
    const AttributeRef& la = attributes_[found.id];
    if (la.name != ra.name) {
      l = found.position;
      merge.added.push_back({r, l});
    } else if (la.type == ra.type) {
      l = found.position + 1;
      merge.left_key.push_back(found.id);
      merge.right_key.push_back(r);
    } else {
      l = found.position + 1;
      merge.added.push_back({r, l});
    }
  }
  return merge;
}

void ResultSchema::Add(const SchemaMerge& merge,
                       const std::vector<AttributeRef>& right) {
  for (size_t i = 0; i < merge.added.size(); ++i) {
    const size_t id = NewNode(right[merge.added[i].position]);
    // Each attribute added before this one in the merge is before it here.
    bool greatest = true;
    root_ = Insert(root_, merge.added[i].after + i, id, &greatest);
  }
}

std::vector<size_t> ResultSchema::Order() const {
  std::vector<size_t> order;
  order.reserve(size());
  std::vector<size_t> path;  // the nodes whose left subtrees are being walked
  for (size_t node = root_; node != kNone || !path.empty();) {
    if (node != kNone) {
      path.push_back(node);
      node = nodes_[node].left;
      continue;
    }
    node = path.back();
    path.pop_back();
    order.push_back(node);
    node = nodes_[node].right;
  }
  return order;
}

int ResultSchema::CompareName(size_t id, uint64_t key,
                              const Sought& name) const {
  ++comparisons_;
  if (key != name.key) return key < name.key ? -1 : 1;
  return CompareInMergeOrder(attributes_[id].name, name.name);
}

bool ResultSchema::Before(size_t a, uint64_t a_key, size_t b,
                          uint64_t b_key) const {
  ++comparisons_;
  if (a_key != b_key) return a_key < b_key;
  return CompareInMergeOrder(attributes_[a].name, attributes_[b].name) < 0;
}

// `offset` is the position of the first attribute of the subtree `node`.
// A subtree whose greatest name sorts before `name` is passed over whole,
// so the search follows one path down to `from` and at most one more.
bool ResultSchema::FindNotBefore(size_t node, size_t offset, size_t from,
                                 const Sought& name, Found* found) const {
  if (node == kNone) return false;
  const Node& n = nodes_[node];
  if (offset + n.size <= from ||
      CompareName(n.greatest, n.greatest_key, name) < 0) {
    return false;
  }
  if (FindNotBefore(n.left, offset, from, name, found)) return true;
  const size_t position = offset + SizeOf(n.left);
  if (position >= from && CompareName(node, n.key, name) >= 0) {
    *found = {position, node};
    return true;
  }
  return FindNotBefore(n.right, position + 1, from, name, found);
}

// Gives `attribute` the next id, as a lone node.
size_t ResultSchema::NewNode(const AttributeRef& attribute) {
  const size_t id = attributes_.size();
  const uint64_t key = PrefixKey(attribute.name);
  attributes_.push_back(attribute);
  nodes_.push_back(Node{key, key, id, kNone, kNone, 1, 1});
  return id;
}

// Builds a balanced tree of the nodes first to end - 1, in order.
size_t ResultSchema::Build(size_t first, size_t end) {
  if (first == end) return kNone;
  const size_t middle = first + (end - first) / 2;
  nodes_[middle].left = Build(first, middle);
  nodes_[middle].right = Build(middle + 1, end);
  Update(middle);
  return middle;
}

// Inserts the lone node `id` into the subtree `node` at `position` within
// it; returns the subtree's new root. `*greatest` is true while `id` has the
// greatest name of the subtree it has been inserted into: once it is not,
// it is not in any subtree around that one either.
size_t ResultSchema::Insert(size_t node, size_t position, size_t id,
                            bool* greatest) {
  if (node == kNone) return id;
  const size_t left_size = SizeOf(nodes_[node].left);
  if (position <= left_size) {
    nodes_[node].left = Insert(nodes_[node].left, position, id, greatest);
  } else {
    nodes_[node].right =
        Insert(nodes_[node].right, position - left_size - 1, id, greatest);
  }
  Node& n = nodes_[node];
  ++n.size;
  n.height = 1 + std::max(HeightOf(n.left), HeightOf(n.right));
  if (*greatest) {
    const uint64_t key = nodes_[id].key;
    if (Before(n.greatest, n.greatest_key, id, key)) {
      n.greatest = id;
      n.greatest_key = key;
    } else {
      *greatest = false;
    }
  }
  return Rebalance(node);
}

// Restores the balance of `node`, whose subtrees differ in height by at most
// two; returns the subtree's new root.
size_t ResultSchema::Rebalance(size_t node) {
  const Node& n = nodes_[node];
  if (HeightOf(n.left) > HeightOf(n.right) + 1) {
    const Node& l = nodes_[n.left];
    if (HeightOf(l.left) < HeightOf(l.right)) {
      nodes_[node].left = RotateLeft(n.left);
    }
    return RotateRight(node);
  }
  if (HeightOf(n.right) > HeightOf(n.left) + 1) {
    const Node& r = nodes_[n.right];
    if (HeightOf(r.right) < HeightOf(r.left)) {
      nodes_[node].right = RotateRight(n.right);
    }
    return RotateLeft(node);
  }
  return node;
}

size_t ResultSchema::RotateLeft(size_t node) {
  const size_t top = nodes_[node].right;
  nodes_[node].right = nodes_[top].left;
  nodes_[top].left = node;
  Update(node);
  Update(top);
  return top;
}

size_t ResultSchema::RotateRight(size_t node) {
  const size_t top = nodes_[node].left;
  nodes_[node].left = nodes_[top].right;
  nodes_[top].right = node;
  Update(node);
  Update(top);
  return top;
}

// Recomputes what `node` knows of its subtree from its children.
void ResultSchema::Update(size_t node) {
  Node& n = nodes_[node];
  n.size = 1 + SizeOf(n.left) + SizeOf(n.right);
  n.height = 1 + std::max(HeightOf(n.left), HeightOf(n.right));
  n.greatest = node;
  n.greatest_key = n.key;
  for (const size_t child : {n.left, n.right}) {
    if (child == kNone) continue;
    const Node& c = nodes_[child];
    if (Before(n.greatest, n.greatest_key, c.greatest, c.greatest_key)) {
      n.greatest = c.greatest;
      n.greatest_key = c.greatest_key;
    }
  }
}

size_t ResultSchema::SizeOf(size_t node) const {
  return node == kNone ? 0 : nodes_[node].size;
}

size_t ResultSchema::HeightOf(size_t node) const {
  return node == kNone ? 0 : nodes_[node].height;
}

}  // namespace internal
}  // namespace natjoin
