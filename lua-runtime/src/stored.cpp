#include "lua_runtime/stored.hpp"

#include <openssl/evp.h>

#include <filesystem>

#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace lua::task {

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < len; ++k) {
    out += kHex[digest[k] >> 4];
    out += kHex[digest[k] & 15];
  }
  return out;
}

orvik::task::Task to_proto(const LuaTask& t, bool simu, bool parallel) {
  const std::string name = ".raw." + md5_hex(t.code);
  const std::filesystem::path dir = util::paths::sys("/data/user/file/.dir_/.lua");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (auto w = util::fs::write_file_atomic(dir / (name + ".lua"), t.code); !w) {
    util::log::warn("lua::task", "failed to store program {}: {}", name, w.error().message());
  }
  orvik::task::Task r;
  r.set_id(0);
  r.set_event_id(t.id);
  r.set_name(name);
  r.set_dir("");
  for (const auto& p : t.params) r.add_params(p);
  r.set_loop_to(t.loop_to);
  r.set_loop_count(0);
  r.set_state(orvik::task::WAIT);
  r.set_kind(orvik::task::LUA);
  r.set_pre_pause(0);
  r.set_is_parallel(parallel);
  r.set_is_simu(simu);
  return r;
}

}  // namespace lua::task
