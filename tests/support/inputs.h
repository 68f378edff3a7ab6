// Inputs for tests: a join of employees and departments on dept, with the
// result table natjoin writes after its echo and the whole output, and
// WithCrLf(), which gives an input CR LF line ends.

#ifndef NATJOIN_TESTS_SUPPORT_INPUTS_H_
#define NATJOIN_TESTS_SUPPORT_INPUTS_H_

#include <string>
#include <string_view>

namespace natjoin::internal {

inline constexpr char kEmpDeptInput[] =
    "JOIN(Emp,Dept)\n"
    "--\n"
    "Emp(dept int, name text)\n"
    "1,ann\n"
    "2,bob\n"
    "3,cid\n"
    "\n"
    "Dept(dept int, title text)\n"
    "1,Sales\n"
    "2,Research\n";

inline constexpr char kEmpDeptResult[] =
    "result(dept int, name text, title text)\n"
    "1,ann,Sales\n"
    "2,bob,Research\n";

// What natjoin writes for kEmpDeptInput: the echo, then the result table.
inline std::string EmpDeptOutput() {
  return std::string(kEmpDeptInput) + "\n" + kEmpDeptResult;
}

// `text` with a CR before every LF.
inline std::string WithCrLf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_INPUTS_H_
