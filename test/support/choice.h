// A CPU choice's forms put in force for a scope (engine/cpu/forms.h), the way tests force a form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/cpu/cpu.h"
#include "engine/cpu/forms.h"

namespace cs::test {

// In force from construction, when ok(), until the scope ends; the process's record afterwards.
class ChoiceScope {
 public:
  explicit ChoiceScope(std::string_view name) : ok_(cpu::use_choice_for_tests(name)) {}
  ~ChoiceScope() {
    if (ok_) cpu::use_choice_for_tests("");
  }
  ChoiceScope(const ChoiceScope&) = delete;
  ChoiceScope& operator=(const ChoiceScope&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// "x86_shani_avx512" for "x86_shani+avx512": a name GoogleTest takes for a parameter.
inline std::string choice_test_name(std::string name) {
  for (char& c : name) {
    if (c == '+') c = '_';
  }
  return name;
}

// Every choice name of the scheme; a test skips those this build or CPU cannot run.
inline std::vector<std::string> every_choice() { return cpu::all_names(); }

}  // namespace cs::test
