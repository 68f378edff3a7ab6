// Builds two tables in code, joins them on their common attribute and
// prints the result in the table text form.

#include <iostream>

#include "natjoin/table.h"

int main() {
  natjoin::Table employees("Emp");
  employees.SetAttribs({"dept", "name"}, {"int", "text"});
  employees.InsertRow({"1", "ann"});
  employees.InsertRow({"2", "bob"});
  employees.InsertRow({"3", "cid"});

  natjoin::Table departments("Dept");
  departments.SetAttribs({"dept", "title"}, {"int", "text"});
  departments.InsertRow({"1", "Sales"});
  departments.InsertRow({"2", "Research"});

  std::cout << employees + departments;
  return 0;
}
