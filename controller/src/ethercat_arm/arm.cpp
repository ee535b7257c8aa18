/*
 * Runs the controller against a real arm over EtherCAT. One thread drives the bus, another owns
 * the controller; they exchange input and output images through a channel. After a wait that ran a
 * command or saw a tick, the executor thread takes in the queued images, on a tick queues an
 * output image and runs the control cycle, and then checks the bus for errors. During a firmware
 * upgrade the same images carry the transfer instead of the normal process data.
 */
#include "controller/ethercat_arm/arm.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "controller/duration.hpp"
#include "controller/executor/button.hpp"
#include "controller/executor/faults.hpp"
#include "controller/executor/ota.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/rt_thread.hpp"
#include "util/sys.hpp"

namespace controller::ethercat_arm {

namespace {

constexpr std::string_view kTarget = "controller::real";
constexpr std::uint64_t kMs = 1'000'000;

namespace st = common::state::st;
namespace pdo = net::comboard::hardware::ethercat::pdo;

// Formats into the caller's buffer so that the text outlives this call; the next call with the
// same buffer overwrites it.
std::string_view dur(std::uint64_t ns, cmd::state::ShortText& buf) noexcept {
  buf = ::controller::controller::detail::duration_text(ns);
  return buf.view();
}

std::uint64_t since(std::uint64_t mark) noexcept {
  const std::uint64_t now = clock_source::now();
  return now > mark ? now - mark : 0;
}

/// The calling thread at `priority` (0: unchanged); a refusal takes the panic path.
rt_thread::RtThread realtime(std::uint8_t priority) {
  auto rt = rt_thread::RtThread::create(priority);
  if (!rt) util::panic(fmt::format("failed to set realtime priority {}: {}", priority, realtime_core::debug(rt.error())));
  return std::move(*rt);
}

}  // namespace

// The bus counts as disconnected until check_bus() first finds it without an error, so a fault
// before that moment raises no emergency stop. The receiver moves from the context to can_, and
// the reset leaves the context without one.
EtherCat::EtherCat(std::unique_ptr<::controller::controller::Controller> ctl, bus::EtherCatChannel channel)
    : ctl_(std::move(ctl)), channel_(std::move(channel)) {
  auto& ctx = ctl_->ctx();
  ctx.st().connected = false;
  can_ = std::make_unique<::controller::ethercat_arm::can_exec::Can>(std::move(ctx.modbus.rx));
  ctx.modbus.rx.reset();
}

void EtherCat::can_error(net::can::CanError error) noexcept { executor::faults::can_error(ctl_->ctx(), error); }

void EtherCat::update_button(std::uint32_t device, std::uint32_t pin, bool pressed, std::uint64_t elapsed_ms) noexcept {
  executor::button::update_button(ctl_->ctx(), static_cast<std::int32_t>(device), pin, pressed, elapsed_ms);
}

// The measured time covers the sleep and also a command run inside wait(). The flag in the warning
// tells the two apart: true for a tick, false for a command.
bool EtherCat::step() {
  cmd::state::ShortText buf;
  const std::uint64_t mark = clock_source::now();
  const bool tick = ctl_->wait();
  if (const std::uint64_t t = since(mark); t >= 13 * kMs) {
    util::sys::log_usage();
    util::log::warn(kTarget, "time to rc wait: {}, {}", tick, dur(t, buf));
  }
  wake(tick);
  return tick;
}

// When nothing was due, wake() is skipped and received images stay queued until a later step.
std::optional<bool> EtherCat::try_step() {
  const auto r = ctl_->try_wait();
  if (r) wake(*r);
  return r;
}

// The flag is read between steps, so a step that is waiting has to return before the loop can end.
void EtherCat::run(const std::atomic<bool>& exiting) {
  while (!exiting.load(std::memory_order_relaxed)) (void)step();
}

// Decides whether the images of this wake-up belong to an upgrade. Step 1 is a delay counted in
// wake-ups, commands included: from progress 0, twenty calls raise it by 5 to 100 and the next one
// enters step 2, with offset and progress cleared for ota_send().
bool EtherCat::choose_upgrade() noexcept {
  auto& s = ctl_->ctx().st();
  const auto& data = ctl_->executors().ota.data;
  if (s.ota_device == 0 || !data || data->empty()) return false;
  switch (s.update_step) {
    case 0:
    case 4:
    case 5: return false;
    case 1:
      if (s.update_progress < 100) {
        s.update_progress = static_cast<std::uint8_t>(s.update_progress + 5);
        return false;
      }
      s.ota_offset = 0;
      s.update_progress = 0;
      s.update_step = 2;
      return true;
    default: return true;
  }
}

void EtherCat::wake(bool tick) noexcept {
  cmd::state::ShortText buf;
  std::uint64_t mark = clock_source::now();
  // Decided once per wake-up, so that receiving and generating agree on the format of the images
  // even if a received one ends the upgrade.
  const bool upgrade = choose_upgrade();
  receive_images(upgrade);
  if (const std::uint64_t t = since(mark); t >= 6 * kMs) util::log::warn(kTarget, "time to rc receive data: {}", dur(t, buf));

  if (tick) {
    // An image still waiting in the channel suppresses a new one, so outputs do not pile up.
    // Generating before the tick means the image carries what earlier cycles and commands decided,
    // and is not delayed by this cycle's computing time.
    if (channel_.tx.queued() == 0) generate(upgrade);
    mark = clock_source::now();
    ctl_->tick();
    if (const std::uint64_t t = since(mark); t >= 5 * kMs) util::log::warn(kTarget, "time to rc tick: {}", dur(t, buf));
  }

  mark = clock_source::now();
  check_bus();
  if (const std::uint64_t t = since(mark); t >= kMs) util::log::warn(kTarget, "time to rc geterr: {}", dur(t, buf));
}

void EtherCat::receive_images(bool upgrade) noexcept {
  const auto& data = ctl_->executors().ota.data;
  while (auto image = channel_.rx.try_recv()) {
    if (upgrade) {
      link_.ota_receive(ctl_->ctx(), data ? std::span<const std::uint8_t>(*data) : std::span<const std::uint8_t>{},
                        *image);
    } else {
      apply(*image);
    }
  }
}

void EtherCat::apply(const bus::Image& image) noexcept {
  auto& ctx = ctl_->ctx();
  auto& s = ctx.st();
  if (auto r = pdo::FrameData::read_into(image, decoded_); !r) {
    util::log::warn(kTarget, "FrameData failed: {}", r.error());
    return;
  }
  // The board words go first because they update arm_power, which the CAN handling below relies
  // on.
  link_.receive(ctx, decoded_, *this);
  // While the CAN bus is unstable its words are ignored. A run of 250 such images warns at counts
  // 0, 100 and 200; the next stable image logs 250, stores it and starts counting afresh.
  if (decoded_.recv.pdo6016.can_unstable) {
    if (can_unstable_run_ % 100 == 0) util::log::warn(kTarget, "ethercat can unstable,count = {}", can_unstable_run_);
    ++can_unstable_run_;
    if (s.arm_power && s.arm_power_wanted) can_->restart_sequence();
    return;
  }
  if (can_unstable_run_ != 0) {
    util::log::warn(kTarget, "ethercat can unstable,count = {}", can_unstable_run_);
    s.can_unstable_count = can_unstable_run_;
    ctx.my_status.save_db("can_unstable");
    can_unstable_run_ = 0;
  }
  if (s.arm_power &&
      (std::holds_alternative<st::ReadDevice>(ctx.state) || std::holds_alternative<st::Running>(ctx.state))) {
    ::controller::ethercat_arm::can_exec::fix_param(decoded_.recv.can, decoded_.send.can);
  }
  can_->receive(ctx, decoded_.recv.can);
}

void EtherCat::generate(bool upgrade) noexcept {
  cmd::state::ShortText buf;
  auto& ctx = ctl_->ctx();
  std::uint64_t mark = clock_source::now();
  if (upgrade) {
    const auto& data = ctl_->executors().ota.data;
    link_.ota_send(ctx, data ? std::span<const std::uint8_t>(*data) : std::span<const std::uint8_t>{}, out_);
  } else {
    // The board link goes first, since it may change the state in the context before the CAN part
    // is filled. frame_ persists between calls, so fields left unset keep their last value.
    link_.send(ctx, frame_.send);
    can_->send(ctx, frame_.send.can);
    if (auto r = frame_.write(out_); !r) util::panic("failed to write the output image");
  }
  if (const std::uint64_t t = since(mark); t >= kMs) util::log::warn(kTarget, "time to rc gen data: {}", dur(t, buf));
  mark = clock_source::now();
  // A full channel passes without a message; only a closed one is logged.
  if (auto r = channel_.tx.try_send(out_); !r && r.error() == util::channel::SendError::Disconnected) {
    util::log::error(kTarget, "can't send ethercat data");
  }
  if (const std::uint64_t t = since(mark); t >= kMs) util::log::warn(kTarget, "time to rc send data: {}", dur(t, buf));
}

void EtherCat::check_bus() noexcept {
  auto& ctx = ctl_->ctx();
  auto& s = ctx.st();
  const bus::ErrorKind e = channel_.error->load();
  // Tied to the connected flag, so one loss of the bus gives one emergency stop and one event,
  // however long the error lasts.
  if (e != bus::ErrorKind::None && s.connected) {
    util::sys::log_usage();
    s.connected = false;
    ctx.estop(::controller::status::EstopReason::CommError);
    ctx.eventer.send(event::ev::ErrDriver{event::fault::EthercatFail{}});
    util::log::error(kTarget, "ethercat err: {}", bus::name(e));
    // The board's words no longer reach the controller: the last reported supply would read as on for ever
    // and let a later power-on pass as ready. The arm counts as off and uninitialised until the bus is back
    // and the start-up of the arm has run again.
    if (s.arm_power) {
      s.arm_power = false;
      s.arm_power_changed_at = s.clock_ms;
      ctx.disable_arm_power_finish();
    }
  } else if (e == bus::ErrorKind::None && !s.connected) {
    s.connected = true;
  }
}

std::expected<RealThreads, rtdm::MasterError> start_real(std::unique_ptr<::controller::controller::Controller> ctl,
                                                              std::shared_ptr<rtdm::MasterApi> api,
                                                              rtdm::RebootFn reboot, RealOptions options) {
  // create_attempts counts this first try too: 3 means up to two retries a second apart, and 0
  // still tries once.
  auto created = bus::EtherCat::create(*api, options.master_index, rtdm::Clock::process(), reboot);
  for (std::size_t i = 1; !created && i < options.create_attempts; ++i) {
    util::log::warn(kTarget, "failed to create ethercat master: {}", created.error());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    created = bus::EtherCat::create(*api, options.master_index, rtdm::Clock::process(), reboot);
  }
  if (!created) return std::unexpected(created.error());
  auto channel = created->take_channel();
  // The tick must be fetched before the controller is moved into the backend.
  util::tick::Tick tick = ctl->get_tick_ch();
  auto backend = std::make_unique<EtherCat>(std::move(ctl), std::move(*channel));
  // The threads keep this pointer, so the flag has to outlive both of them.
  const std::atomic<bool>* exiting = options.exiting;

  // The closure holds api as well, because the bus was created from a reference to it.
  auto ecat = util::thread::new_thread(
      "ecat", [bus = std::move(*created), tick = std::move(tick), api = std::move(api), options, exiting]() mutable {
        bus::run(std::move(bus), std::move(tick), options.ecat_priority, *exiting);
      });
  auto executor = util::thread::new_thread("executor-real", [backend = std::move(backend), options, exiting]() mutable {
    (void)realtime(options.executor_priority);
    backend->run(*exiting);
    // Destroys the backend, and the controller with it, on this thread as soon as the loop ends.
    backend.reset();
  });
  return RealThreads{std::move(ecat), std::move(executor)};
}

}  // namespace controller::ethercat_arm
