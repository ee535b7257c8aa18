// The descriptor of an installed plugin, read from its directory.
#include <filesystem>
#include <string>
#include <system_error>

#include "orvik/plugin.pb.h"
#include "proto/json_mapping.hpp"
#include "proto/parsers.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace proto::parsers {
namespace {

constexpr std::string_view kLogTarget = "orvik_proto::plugin";

// The path in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  for (const char c : p.native()) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          out += kHex[(c >> 4) & 15];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The last component of `dir`, ignoring trailing separators; empty when it is not a plain name.
std::string last_component(const std::filesystem::path& dir) {
  std::string s = dir.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const std::size_t slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  return util::paths::is_plain_name(name) ? name : std::string{};
}

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;
}

}  // namespace

std::optional<orvik::plugin::PluginInfo> plugin_from_path(const std::filesystem::path& dir) {
  // A directory named "..", "." or nothing would lead out of the plugin's own directory: read nothing.
  const std::string dir_name = last_component(dir);
  if (dir_name.empty()) return std::nullopt;

  const auto text = util::fs::read_file(dir / "plugin.json");
  if (!text) {
    util::log::info(kLogTarget, "failed to load plugin {}: {} (os error {})", quoted(dir), text.error().message(),
                    text.error().value());
    return std::nullopt;
  }
  orvik::plugin::PluginInfo info;
  if (auto ok = orvik_proto::json::read(*text, info); !ok) {
    util::log::info(kLogTarget, "failed to load plugin {}: {}", quoted(dir), ok.error().display());
    return std::nullopt;
  }
  if (info.name() != dir_name) return std::nullopt;

  info.set_web(present(dir / "web/index.html"));
  info.set_daemon(present(dir / "bin/daemon.exe"));
  info.set_cmd(present(dir / "bin/cmd.exe"));
  info.set_enable(present(dir / ".plugin/enable"));
  return info;
}

std::optional<orvik::plugin::PluginInfo> plugin_from_name(std::string_view name) {
  if (!util::paths::is_plain_name(name)) return std::nullopt;
  return plugin_from_path(util::paths::sys(kPluginRoot) / std::string(name));
}

}  // namespace proto::parsers
