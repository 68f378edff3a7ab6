// The table text form, written to any byte sink. A sink is a callable taking
// a std::string_view; it receives the text in order, in small pieces.
//
// Header line: name "(" then "attr type" pairs separated by ", " and ")".
// Row lines: the values of row k in column order, separated by ",". The row
// count is that of the first column; a value a shorter column lacks is
// written as empty. Every line ends with "\n".

#ifndef NATJOIN_TEXT_FORM_H_
#define NATJOIN_TEXT_FORM_H_

#include <string_view>
#include <vector>

#include "natjoin/table.h"

namespace natjoin {

template <typename Sink>
void WriteTableText(const Table& table, Sink& sink) {
  std::vector<const Table::Column*> columns;
  for (const Table::Column* c = table.FirstColumn(); c != nullptr;
       c = c->next) {
    columns.push_back(c);
  }
  const std::string name = table.GetName();
  sink(std::string_view(name));
  sink(std::string_view("("));
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sink(std::string_view(", "));
    sink(std::string_view(columns[i]->name));
    sink(std::string_view(" "));
    sink(std::string_view(columns[i]->type));
  }
  sink(std::string_view(")\n"));
  if (columns.empty()) return;
  const size_t rows = columns[0]->values.size();
  constexpr size_t kLookahead = 8;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t i = 0; i < columns.size(); ++i) {
      const ValueList& values = columns[i]->values;
      if (r + kLookahead < values.size()) {
        __builtin_prefetch(values[r + kLookahead].data());
      }
      if (r < values.size()) sink(values[r]);
      sink(std::string_view(i + 1 < columns.size() ? "," : "\n", 1));
    }
  }
}

}  // namespace natjoin

#endif  // NATJOIN_TEXT_FORM_H_
