// Named points between the steps of a commit that changes the disk or the
// secure store. Production code only announces them; a test installs a hook to
// watch the order of the steps or to end the process at one of them, which is
// how a crash at every point of a commit is simulated. The transactions and
// the migration engines announce different step names, so one hook serves
// both.
#pragma once

#include <functional>
#include <string_view>

namespace kovra_core::step_hook {

using Hook = std::function<void(std::string_view step)>;

// Calls the hook in force, if any, with the name of the step just completed.
void reached(std::string_view step);

// Puts `hook` in force for the whole process until destroyed. For tests; not
// meant to be used while other threads run commits.
class Scoped {
 public:
  explicit Scoped(Hook hook);
  ~Scoped();
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  Hook hook_;
  const Hook* previous_;
};

}  // namespace kovra_core::step_hook
