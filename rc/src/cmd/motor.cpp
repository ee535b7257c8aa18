// Zero position, servo parameters, buttons and board firmware updates.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "blocking.hpp"
#include "to_controller.hpp"
#include "call_text.hpp"
#include "shared.hpp"
#include "orvik/hardware.pb.h"
#include "orvik/io.pb.h"
#include "orvik/motor.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"
#include "util/paths.hpp"

namespace velmar::cmd {

using controller::cmd::cmd::Cmd;
using controller::cmd::state::CmdState;
using controller::cmd::state::IoKind;
using controller::cmd::motor::MotorCmd;
namespace mo = controller::cmd::motor::mo;
using detail::kButton;
using detail::kMotor;
using detail::kOta;
using detail::log_call;

namespace {

// The values are matched to the status fields by position, so this list must follow the order in
// which ServoParam declares them. Two gains swapped here would still compile.
controller::status::ServoParam to_status(const orvik::motor::ServoParam& p) {
  return {p.position_kp(), p.speed_kp(), p.speed_it(), p.torque_cmd_filter()};
}

// Three groups, acc, uni and dec, each with position_kp, speed_kp and speed_it. As above, position
// alone decides which field a gain lands in.
controller::status::ExtraServoParam to_status(const orvik::motor::ExtraServoParam& p) {
  return {p.acc_position_kp(), p.acc_speed_kp(), p.acc_speed_it(), p.uni_position_kp(), p.uni_speed_kp(),
          p.uni_speed_it(),    p.dec_position_kp(), p.dec_speed_kp(), p.dec_speed_it()};
}

/// "Firmware(0)", "Voice(3)".
std::string partition_text(const controller::status::ota::Partition& p) {
  // Every kind other than Voice is written as Firmware, so a new kind needs its own case here.
  return fmt::format("{}({})", p.kind == controller::status::ota::Partition::Kind::Voice ? "Voice" : "Firmware",
                     p.value);
}

Error io_kind(IoKind k) { return Error::io(error::IoError{k, std::nullopt}); }

/// Custom as Robot::check_finite for each gain of each joint's servo parameters ("speed_kp of the servo
/// parameters of joint 2 ...").
Result<void> check_servo(const std::vector<orvik::motor::ServoParam>& params) {
  // Stops at the first bad value, going joint by joint and then in the order of `fields`. Joints
  // are counted from 1 in the message, so params[1] is joint 2. An empty list passes.
  for (std::size_t k = 0; k < params.size(); ++k) {
    const auto& p = params[k];
    const std::string what = fmt::format("the servo parameters of joint {}", k + 1);
    const std::pair<const char*, double> fields[] = {{"position_kp", p.position_kp()},
                                                     {"speed_kp", p.speed_kp()},
                                                     {"speed_it", p.speed_it()},
                                                     {"torque_cmd_filter", p.torque_cmd_filter()}};
    for (const auto& [name, v] : fields) {
      if (auto r = Robot::check_finite(name, what, v); !r) return r;
    }
  }
  return {};
}

// The same walk for the nine extra gains of each joint; the different wording of `what` tells the
// caller which of the two lists was at fault.
Result<void> check_servo(const std::vector<orvik::motor::ExtraServoParam>& params) {
  for (std::size_t k = 0; k < params.size(); ++k) {
    const auto& p = params[k];
    const std::string what = fmt::format("the extra servo parameters of joint {}", k + 1);
    const std::pair<const char*, double> fields[] = {
        {"acc_position_kp", p.acc_position_kp()}, {"acc_speed_kp", p.acc_speed_kp()}, {"acc_speed_it", p.acc_speed_it()},
        {"uni_position_kp", p.uni_position_kp()}, {"uni_speed_kp", p.uni_speed_kp()}, {"uni_speed_it", p.uni_speed_it()},
        {"dec_position_kp", p.dec_position_kp()}, {"dec_speed_kp", p.dec_speed_kp()}, {"dec_speed_it", p.dec_speed_it()}};
    for (const auto& [name, v] : fields) {
      if (auto r = Robot::check_finite(name, what, v); !r) return r;
    }
  }
  return {};
}

/// The image at `file`: a regular file inside the image directory (after following links), at most
/// kMaxOtaImage bytes. Blocking.
Result<std::vector<std::uint8_t>> read_image(const std::string& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Both paths are resolved to their real location, so a link inside the directory that points out
  // of it is judged by where it leads. The error_code form turns a missing file into a returned
  // error instead of an exception.
  const fs::path dir = fs::canonical(util::paths::sys(kOtaImageDir), ec);
  if (ec) return std::unexpected(Error::io(ec));
  const fs::path path = fs::canonical(file, ec);
  if (ec) return std::unexpected(Error::io(ec));
  // For the directory /a/img, /a/img/x.bin gives "x.bin" and is accepted, while /a/img2/x.bin
  // gives "../img2/x.bin" and is refused, although a plain comparison of text prefixes would have
  // let it through. The directory itself gives "." and is turned down further on as a directory.
  const auto rel = path.lexically_relative(dir);
  if (rel.empty() || *rel.begin() == "..") {
    return std::unexpected(Error::custom("start_ota: the image must be a file in the user file directory"));
  }
  // The pointer closes the file on every return below. The "e" in the mode keeps the descriptor
  // from being inherited by a program started meanwhile.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!f) return std::unexpected(Error::io(error::IoError::from_errno(errno)));
  struct stat st {};
  // Asks about the open file rather than the path, so the type and size checked are those of the
  // file that is then read, even if the path is replaced in between.
  if (::fstat(::fileno(f.get()), &st) != 0) return std::unexpected(Error::io(error::IoError::from_errno(errno)));
  // A directory fails as reading it fails; other files that are not regular are refused before they are read.
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::io(error::IoError::from_errno(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::custom("start_ota: the image is not a regular file"));
  // Checked before the reserve below, so an oversized file is refused without allocating memory
  // for it.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxOtaImage) {
    return std::unexpected(Error::custom("start_ota: the image is larger than 64 MiB"));
  }
  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  // Reads in blocks of 65536 bytes until one comes back short. A file of 150000 bytes takes three
  // reads, the last of 18928; one of exactly 65536 takes a second read that returns 0.
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    data.insert(data.end(), buf, buf + n);
    // The size was taken before reading and the file may have grown since, so the limit is applied
    // again after each block.
    if (data.size() > kMaxOtaImage) {
      return std::unexpected(Error::custom("start_ota: the image is larger than 64 MiB"));
    }
    if (n < sizeof buf) break;
  }
  // fread returns a short count for an error as well as for the end of the file. Without this test
  // a failed read would pass off a truncated image as complete.
  if (std::ferror(f.get())) return std::unexpected(Error::io(error::IoError::from_errno(EIO)));
  return data;
}

// A digest that cannot be computed counts as a mismatch, so start_ota refuses the image in that
// case as well.
bool md5_matches(const std::vector<std::uint8_t>& data, const std::array<std::uint8_t, 16>& want) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> got{};
  unsigned int len = 0;
  // The buffer has room for the longest digest OpenSSL produces, so the length is compared too
  // before the 16 wanted bytes are matched against its start.
  if (EVP_Digest(data.data(), data.size(), got.data(), &len, EVP_md5(), nullptr) != 1 || len != want.size()) {
    return false;
  }
  return std::equal(want.begin(), want.end(), got.begin());
}

}  // namespace

Async<void> Robot::find_zero() const {
  log_call(kMotor, "find_zero");
  Cmd cmd = MotorCmd{mo::FindZero{}};
  co_return co_await exec_finished(std::move(cmd));
}

// Checks the parameters, stores them, sends them to the controller and, if that succeeds, releases
// the hold on the servo settings. A failure at one step ends the call there, so a list that could
// not be stored is never sent.
Async<void> Robot::set_servo(std::vector<orvik::motor::ServoParam> params) const {
  log_call(kMotor, "set_servo", params);
  // Refused before it is stored: the store's list is applied again at every start.
  if (auto r = check_servo(params); !r) co_return std::unexpected(std::move(r.error()));
  auto db = rc.arm_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  // A handle with replays_store set sends the parameters without writing them to the store. The
  // lambda may capture by reference because the write is awaited before `params` and `db` go away.
  if (!replays_store) {
    if (auto w = co_await stored(kMotor, 0, [&] { return (*db)->set_servo(params); }); !w) co_return w;
  }
  mo::SetServo c;
  c.params.reserve(params.size());
  for (const auto& p : params) c.params.push_back(to_status(p));
  Cmd cmd = MotorCmd{std::move(c)};
  auto r = co_await exec_finished(std::move(cmd));
  // Released after the controller has finished the command with success; on an error the hold
  // stays as it was.
  if (r) rc.settings_hold->release(SettingsHold::Kind::Servo);
  co_return r;
}

// Unlike set_servo, this writes nothing to the store. The log line shows the parameters but not
// `valids`, which go to the controller as the flags of the command.
Async<void> Robot::set_extra_servo_params(std::vector<orvik::motor::ExtraServoParam> params,
                                          std::vector<bool> valids) const {
  log_call(kMotor, "set_extra_servo_params", params);
  if (auto r = check_servo(params); !r) co_return std::unexpected(std::move(r.error()));
  mo::SetExtraServoParams c;
  c.params.reserve(params.size());
  for (const auto& p : params) c.params.push_back(to_status(p));
  c.flags = std::move(valids);
  Cmd cmd = MotorCmd{std::move(c)};
  co_return co_await exec_finished(std::move(cmd));
}

Async<void> Robot::reset_extra_servo_params(std::vector<bool> valids) const {
  log_call(kMotor, "reset_extra_servo_params", valids);
  Cmd cmd = MotorCmd{mo::ResetExtraServoParams{std::move(valids)}};
  co_return co_await exec_finished(std::move(cmd));
}

Async<void> Robot::set_zero(std::vector<double> pose, std::optional<std::vector<bool>> valids) const {
  // Logged before the next steps, which move the contents out of `valids` and `pose`.
  log_call(kMotor, "set_zero", pose, valids);
  mo::SetZero c;
  // Without `valids` every joint is meant: an arm with joint_num 6 gets six true flags. A list
  // that is given is used as it stands, and check_zero below then sees the same flags the
  // controller will get.
  c.flags = valids ? std::move(*valids) : std::vector<bool>(rc.config.cfg.joint_num, true);
  if (auto r = check_zero(pose, c.flags); !r) co_return std::unexpected(std::move(r.error()));
  c.pose = std::move(pose);
  Cmd cmd = MotorCmd{std::move(c)};
  co_return co_await exec_finished(std::move(cmd));
}

Async<void> Robot::enable_button(orvik::io::ButtonIndex button) const {
  log_call(kButton, "enable_button", button);
  Cmd c = controller::cmd::ButtonCmd{controller::cmd::button::Enable{detail::to_controller(button)}};
  co_return co_await exec_finished(std::move(c));
}

Async<void> Robot::disable_button(orvik::io::ButtonIndex button) const {
  log_call(kButton, "disable_button", button);
  Cmd c = controller::cmd::ButtonCmd{controller::cmd::button::Disable{detail::to_controller(button)}};
  co_return co_await exec_finished(std::move(c));
}

// Reads the image, compares its digest if one was given, and hands it to the controller. Success
// means that the controller has taken the update, not that the board has finished it.
Async<void> Robot::start_ota(orvik::hardware::Address address, controller::status::ota::Partition partition,
                             std::string file, std::optional<std::array<std::uint8_t, 16>> md5) const {
  if (util::log::enabled(util::log::Level::Info, kOta)) {
    util::log::info(kOta, "start_ota(({}, {}, {}))", detail::args_text(address), partition_text(partition),
                    detail::args_text(file));
  }
  // The lambda holds its own copy of the path, so the read does not depend on this coroutine's
  // `file`.
  auto read = [file] { return read_image(file); };
  // The image can be up to 64 MiB, and reading it here directly would hold up the other coroutines
  // on this thread.
  auto data = co_await detail::run_blocking(std::move(read));
  if (!data) co_return std::unexpected(std::move(data.error()));
  // Compared before the command is built, so nothing reaches the board on a mismatch. Without an
  // md5 the image is sent unchecked by digest.
  if (md5 && !md5_matches(*data, *md5)) co_return std::unexpected(io_kind(IoKind::InvalidData));
  controller::cmd::ota::Start start;
  start.id = static_cast<std::uint32_t>(address);
  start.partition = partition;
  // The bytes are moved into a shared constant buffer, so copies of the command share one image
  // instead of duplicating it.
  start.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(*data));
  Cmd cmd = controller::cmd::OtaCmd{std::move(start)};
  // With false the wait ends once the command is taken, so the caller is not held for the length
  // of the update.
  auto state = co_await exec_cmd(std::move(cmd), false);
  auto accepted = std::move(state).no_err();
  if (auto* refused = std::get_if<CmdState>(&accepted)) co_return std::unexpected(Error::cmd(*refused));
  co_return Result<void>{};
}

// Here exec_finished is used, so unlike start_ota the call returns after the controller has
// finished the switch or failed it.
Async<void> Robot::switch_partition(orvik::hardware::Address address,
                                    orvik::hardware::FirmwarePartition partition) const {
  log_call(kOta, "switch_partition", address, partition);
  controller::cmd::ota::SwitchPartition c;
  c.id = static_cast<std::uint32_t>(address);
  c.partition = static_cast<std::uint32_t>(partition);
  Cmd cmd = controller::cmd::OtaCmd{c};
  co_return co_await exec_finished(std::move(cmd));
}

}  // namespace velmar::cmd
