#include "daemon/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "daemon/args.hpp"
#include "daemon/robots.hpp"
#include "daemon/starter.hpp"
#include "daemon/web_server.hpp"
#include "kvdb/db.hpp"
#include "kvdb/dbs.hpp"
#include "kvdb/reserve.hpp"
#include "orvik/auto.pb.h"
#include "orvik_grpc/switch_simu.hpp"
#include "proto/identity.hpp"
#include "proto/json.hpp"
#include "rc/error.hpp"
#include "rc/instance.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "sdk/module.hpp"
#include "task/services.hpp"
#include "util/accept.hpp"
#include "util/atomic_log.hpp"
#include "util/reactors.hpp"
#include "util/root_lock.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/paths.hpp"
#include "util/sys.hpp"
#include "util/thread.hpp"
#include "util/will_exit.hpp"

namespace tavrin {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velmar";
constexpr std::string_view kOverrideConfig = "/data/override/rc/config.yml";
constexpr std::string_view kJointDisableMarker = "/data/override/rc/config.yml.joint.disable";
constexpr std::string_view kStoresReserve = "/data/orvikd.reserve";

/// Text on standard output, not through the logger (help, version, command-line errors).
void print_line(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

/// True for well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

std::string_view arm_name(std::int32_t model) {
  switch (model) {
    case 1: return "X6q1";
    case 11: return "X5q1";
    case 51: return "X5r1";
    default: return "X6p1";
  }
}
std::string_view box_name(std::int32_t model) { return model == 10 ? "Qz7" : "Qv7"; }

void make_dir(std::string_view absolute) {
  std::error_code ec;
  std::filesystem::create_directories(util::paths::sys(absolute), ec);
  if (ec) util::panic(fmt::format("failed to create {}: {}", absolute, ec.message()));
}

}  // namespace

SwitchSimu SwitchSimu::load() {
  auto loaded = orvik_grpc::switch_simu::SwitchSimu::load();
  return SwitchSimu{loaded.simu, std::move(loaded.pose)};
}

std::string refusal_text(std::string_view held, pid_t holder) {
  // The holder's name as the kernel keeps it: every daemon's is its program's (it names the threads it makes, never
  // its first), so a name of its own says the holder is another program, which only holds the lock.
  const auto name_of = [](const std::string& at) {
    std::ifstream in(at);
    std::string name;
    std::getline(in, name);
    return name;
  };
  if (holder > 0) {
    const std::string theirs = name_of(fmt::format("/proc/{}/comm", holder));
    if (!theirs.empty() && theirs != name_of("/proc/self/comm")) {
      return fmt::format("{} ({}), which is not a daemon but holds its lock: this one does not start until it lets "
                         "it go",
                         held, theirs);
    }
  }
  return fmt::format("{}: another daemon runs on it, so this one does not start", held);
}

std::expected<std::vector<util::paths::HeldDirectory>, std::string> hold_stores(bool make) {
  std::vector<util::paths::HeldDirectory> held;
  for (const std::string_view store : {orvik_kvdb::dbs::kUserDb, orvik_kvdb::dbs::kUserCfg,
                                       orvik_kvdb::dbs::kArmCfg, orvik_kvdb::dbs::kTmpDb}) {
    const std::filesystem::path root = util::paths::sys(store);
    std::error_code ec;
    if (make) std::filesystem::create_directories(root, ec);
    if (!std::filesystem::is_directory(root, ec)) continue;
    std::vector<std::filesystem::path> dirs = orvik_kvdb::dbs::database_dirs(root);
    dirs.insert(dirs.begin(), root);
    for (const std::filesystem::path& dir : dirs) {
      auto h = util::paths::hold_directory(dir);
      if (h) {
        held.push_back(std::move(*h));
        continue;
      }
      if (h.error().error) continue;
      const pid_t holder = h.error().holder;
      return std::unexpected(refusal_text(
          fmt::format("the store directory {} of the data root {} is held by {}", dir.string(),
                      util::paths::data_root().string(),
                      holder > 0 ? fmt::format("process {}", holder) : std::string("another process")),
          holder));
    }
  }
  return held;
}

struct IoPool::Impl {
  explicit Impl(int concurrency_hint)
      : io(concurrency_hint == 0 ? std::make_unique<asio::io_context>()
                                 : std::make_unique<asio::io_context>(concurrency_hint)),
        work(io->get_executor()) {}
  std::unique_ptr<asio::io_context> io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<util::thread::JoinHandle<void>> threads;
};

IoPool::IoPool(std::string_view name, unsigned threads, int concurrency_hint)
    : impl_(std::make_unique<Impl>(concurrency_hint)) {
  impl_->threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    impl_->threads.push_back(util::thread::new_thread(name, [io = impl_->io.get()] { io->run(); }));
  }
}

IoPool::~IoPool() {
  impl_->work.reset();
  impl_->io->stop();
  for (auto& t : impl_->threads) t.join();
}

asio::io_context& IoPool::io() noexcept { return *impl_->io; }

asio::awaitable<Started> async_main(runtime::Runtimes rt, std::vector<std::string_view> args) {
  asio::io_context& io = rt.io;
  if (auto r = will_exit::init(kExitGraceMs); !r) {
    util::panic(fmt::format("failed to register the signal handlers: {}", r.error().message()));
  }
  will_exit::install_panic_hook();
  atomic_log::init(static_cast<std::uint8_t>(util::log::Level::Info));
  util::sys::log_usage();

  if (args.empty()) util::panic("no program name in the argument list");
  args.erase(args.begin());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!is_utf8(args[i])) util::panic(fmt::format("argument {} is not valid UTF-8 text", i + 1));
  }
  auto parsed = ProgramArgs::from_args(args);
  if (!parsed) {
    if (parsed.error().refused()) {
      print_line(stderr, parsed.error().text);
      print_line(stderr, kUsage);
      co_return Started::Usage;
    }
    print_line(stdout, parsed.error().text);
    co_return Started::Done;
  }
  if (parsed->version) {
    print_line(stdout, kVersion);
    co_return Started::Done;
  }
  bool simu = parsed->simu;

  // One daemon at a time on a data root, and on each of its stores' directories: two would write each other's store
  // files. All taken before anything is written under the data root, so that a refused start has written nothing
  // there, and held until the process ends. The store roots that do not exist yet are made and held below.
  static auto* const kept = new std::vector<util::paths::HeldDirectory>;  // never released
  if (auto held = util::paths::take_data_root(); !held) {
    util::log::write_now(util::log::Level::Error, kTarget,
                         held.error().error ? fmt::format("{}: this one does not start", held.error().display())
                                            : refusal_text(held.error().display(), held.error().holder));
    co_return Started::Refused;
  }
  if (auto held = hold_stores(false); !held) {
    util::log::write_now(util::log::Level::Error, kTarget, held.error());
    co_return Started::Refused;
  } else {
    std::move(held->begin(), held->end(), std::back_inserter(*kept));
  }
  if (auto named = util::paths::name_root_holder(); !named) {
    util::log::write_now(util::log::Level::Error, kTarget,
                         fmt::format("{}: this one does not start", named.error().display()));
    co_return Started::Refused;
  }
  make_dir("/data/data/rc");
  make_dir("/data/override/rc");

  orvik_rc_config::Config config;
  const auto info = proto::identity::create();
  util::log::info(kTarget, "box: {}, arm: {}", box_name(info.box_model()), arm_name(info.arm_model()));
  const std::filesystem::path assets = "./assets";
  (void)config.merge(orvik_rc_config::arm_config_file(assets, info.arm_model()), orvik_rc_config::MERGE_ALL);
  (void)config.merge(orvik_rc_config::box_config_file(assets, info.box_model()), orvik_rc_config::MERGE_ALL);
  // The file the user named on the command line: one that cannot be read leaves every value it was meant to change
  // (the limits it narrows among them) as the other files have them, so the start-up goes on but says so.
  if (!parsed->ini.empty()) {
    if (auto why = orvik_rc_config::unreadable(parsed->ini)) {
      util::log::warn(kTarget, "the configuration file {:?} given by -i contributes nothing: {}", parsed->ini, *why);
    }
  }
  (void)config.merge(parsed->ini, orvik_rc_config::MERGE_ALL);
  std::error_code ec;
  const bool joints_off = std::filesystem::exists(util::paths::sys(kJointDisableMarker), ec);
  (void)config.merge(util::paths::sys(kOverrideConfig),
                     orvik_rc_config::MERGE_DEVICES | orvik_rc_config::MERGE_IO |
                         (joints_off ? 0 : orvik_rc_config::MERGE_JOINTS));
  util::log::info(kTarget, "cfg {}", config.cfg.debug());

  if (config.cfg.disable) co_return Started::Done;

  // The store roots made where missing, and held with the databases under them: those that existed are held
  // already (above); what was made or appeared since is held now, before any store opens (a disabled configuration
  // ends before, making none of them).
  if (auto held = hold_stores(true); !held) {
    util::log::write_now(util::log::Level::Error, kTarget, held.error());
    co_return Started::Refused;
  } else {
    std::move(held->begin(), held->end(), std::back_inserter(*kept));
  }
  if (config.cfg.simu) simu = true;

  // Room on the disk for the changes the stores acknowledge, beside their directories: a disk that fills cannot
  // take them (a reserve that cannot be made is logged, and the stores refuse changes until it can).
  (void)orvik_kvdb::keep_reserve(util::paths::sys(kStoresReserve));

  if (!velmar::TOOL.set(co_await velmar::tool::create_tool(io))) util::panic("the global services are already set");
  if (auto db = velmar::TOOL.get()->user_cfg->db("")) {
    if (auto v = db->get_auto(orvik::auto_::INIT_CLAW)) config.cfg.auto_init_claw = *v;
    if (auto v = db->get_auto(orvik::auto_::ARM_POWER)) config.cfg.auto_arm_power = *v;
    if (auto v = db->get_auto(orvik::auto_::ENABLE_JOINT)) config.cfg.auto_enable_joint = *v;
  }

  const SwitchSimu simu_switch = SwitchSimu::load();
  if (simu_switch.simu || simu) {
    co_await velmar::init(std::move(config), true, false);
    co_await runtime::start_simu(rt);
    const velmar::Velmar* rc = velmar::RC_SIMU.get();
    if (rc && rc->simu_channel) {
      controller::net::simulation::SimuField field;
      field.joint_pose = controller::status::JointList(std::span<const double>(simu_switch.pose));
      auto tx = *rc->simu_channel;
      (void)tx.try_send(std::move(field));
    } else {
      util::log::error(kTarget, "none simu cmd channel");
    }
  } else {
    co_await velmar::init(std::move(config), true, true);
    co_await runtime::start_both(rt);
  }
  co_return Started::Serving;
}

void main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + std::max(argc, 0));
  // Every connection of every port takes a descriptor: use all the system grants (often 1,024 soft against a
  // far larger hard limit).
  (void)util::accept::raise_descriptor_limit();

  // The process's runtimes, kept until the process ends (main never returns). The shared one also carries the
  // client library's connections (the Lua states' robots): no worker waits for them, the states' own threads do.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  IoPool pool("orvik-worker", workers);
  asio::io_context& io = pool.io();
  (void)orvik_sdk::set_runtime(io);
  // The web server's own: file work and many connections on port 3000 never hold up the robot ports' workers.
  IoPool web_pool("orvik-web", web::kThreads, static_cast<int>(web::kThreads));
  // HTTP/2 connections (gRPC, the web port's h2c) each on one thread with a reactor of its own: a call is read,
  // handled and answered there, where the shared workers would hand every socket event to another thread.
  util::Reactors h2("orvik-h2", workers, util::Reactors::Names::Numbered);
  // The Modbus connections' own threads, for the same reason.
  util::Reactors modbus_homes = runtime::modbus::make_homes();

  std::atomic<int> outcome{-1};  // -1 running, else a Started value
  const runtime::Runtimes runtimes{io, web_pool.io(), h2, modbus_homes};
  asio::co_spawn(io, async_main(runtimes, std::move(args)), [&outcome](std::exception_ptr e, Started s) {
    if (e) std::rethrow_exception(e);  // the panic path, through the terminate hook
    outcome.store(static_cast<int>(s));
    outcome.notify_all();
  });
  outcome.wait(-1);
  if (outcome.load() != static_cast<int>(Started::Serving)) {
    std::fflush(nullptr);
    const auto ended = static_cast<Started>(outcome.load());
    ::_exit(ended == Started::Refused ? 1 : ended == Started::Usage ? kUsageStatus : 0);
  }
  // Serving: the runtime's threads carry on until the delayed exit ends the process.
  for (;;) ::pause();
}

}  // namespace tavrin
