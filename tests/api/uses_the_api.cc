// Everything a user of the installed library does compiles against the
// installed headers alone.
#include <sstream>

#include "natjoin/table.h"
#include "natjoin/version.h"

int main() {
  natjoin::Table emp("Emp");
  emp.SetAttribs({"dept", "name"}, {"int", "text"});
  emp.InsertRow({"1", "ann"});
  emp.InsertAttrib(3, "age", "int");
  emp.InsertColumn(3, {"40"});
  natjoin::Table copy = emp;
  copy = natjoin::Table("Dept");
  copy.SetAttribs({"dept"}, {"int"});
  std::ostringstream out;
  out << (emp + copy) << natjoin::LowerCase(emp.GetAName(1))
      << emp.GetRow(0).size() << emp.GetColumn(1).size() << emp.GetRowNum()
      << emp.GetColNum() << emp.GetANames().size() << emp.GetATypes().size()
      << emp.GetAType(1) << emp.GetName();
  return out.str().empty() ? 1 : 0;
}
