// Cancelling a task: the given one or the robot's main task.
#include "call_text.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"
#include "rc/tool.hpp"

namespace velmar::cmd {

using detail::log_call;

namespace {
constexpr std::string_view kTask = "velmar::cmd::task";
}  // namespace

Async<void> Robot::cancel_task(std::optional<std::uint32_t> id) const {
  log_call(kTask, "cancel_task", id);
  tool::Tool* t = get_tool();
  if (t == nullptr) co_return Result<void>{};
  std::uint32_t target = 0;
  if (id) {
    target = *id;
  } else if (const auto main = t->task.load_main_task(rc.simu_channel.has_value())) {
    target = main->id();
  }
  (void)t->task.set_task_state(target, orvik::task::INTERRUPTING, "");
  co_return Result<void>{};
}

}  // namespace velmar::cmd
