/*
 * Keeps a flag and a pose, a list of numbers, in a small JSON file and reads them back. save()
 * passes the text of to_json() to an atomic file write and ignores the outcome. load() reads the
 * file under a size limit, checks that it is valid UTF-8 and hands it to parse(). A failure in any
 * of these reading steps ends in a default SwitchSimu, so load() reports no error to its caller.
 */
#include "orvik_grpc/switch_simu.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "proto/json.hpp"
#include "run_data.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace orvik_grpc::switch_simu {

namespace json = orvik_proto::json;

namespace {

bool read_pose(json::Reader& r, std::vector<double>& pose) {
  pose.clear();
  if (!r.begin_array()) return false;
  bool more = true;
  while (r.next_element(more) && more) {
    json::Number n;
    if (!r.read_number(n)) return false;
    pose.push_back(n.as_double());
  }
  // A failed next_element also ends the loop, so the reader's state decides whether the array was
  // read to its end.
  return r.ok();
}

/// The whole file when it is a regular file of at most kMaxFileBytes.
std::optional<std::string> read_small_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the S_ISREG test below
  // then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxFileBytes) {
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a read error keeps what was read before it
      text.append(buf, static_cast<std::size_t>(n));
      // The file can grow after fstat, so the limit is checked again on the bytes really read. A
      // text beyond it gives nullopt, not a shortened text.
      if (text.size() > kMaxFileBytes) break;
    }
    if (text.size() <= kMaxFileBytes) out = std::move(text);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string SwitchSimu::to_json() const {
  std::string out = simu ? "{\"simu\":true,\"pose\":[" : "{\"simu\":false,\"pose\":[";
  for (std::size_t i = 0; i < pose.size(); ++i) {
    if (i > 0) out += ',';
    // JSON has no NaN or infinity, so such a value is written as 0: a pose of {1.5, NaN} keeps its
    // two entries.
    run_data::append_number(out, std::isfinite(pose[i]) ? pose[i] : 0.0);
  }
  out += "]}";
  return out;
}

std::optional<SwitchSimu> SwitchSimu::parse(std::string_view text) {
  json::Reader r(text);
  json::Type t;
  if (!r.peek(t)) return std::nullopt;
  SwitchSimu out;
  // The array form goes by position: [true,[0,1.5]] gives simu true and pose {0, 1.5}. A third
  // element is refused.
  if (t == json::Type::Array) {
    bool more = true;
    if (!r.begin_array() || !r.next_element(more) || !more || !r.read_bool(out.simu)) return std::nullopt;
    if (!r.next_element(more) || !more || !read_pose(r, out.pose)) return std::nullopt;
    if (!r.next_element(more) || more) return std::nullopt;
  } else if (t == json::Type::Object) {
    if (!r.begin_object()) return std::nullopt;
    bool have_simu = false;
    bool have_pose = false;
    bool more = true;
    std::string_view key;
    // Members may come in either order and unknown ones are skipped, but simu and pose must each
    // appear exactly once.
    while (r.next_member(more, key) && more) {
      if (key == "simu") {
        if (have_simu || !r.read_bool(out.simu)) return std::nullopt;
        have_simu = true;
      } else if (key == "pose") {
        if (have_pose || !read_pose(r, out.pose)) return std::nullopt;
        have_pose = true;
      } else if (!r.ignore_value()) {
        return std::nullopt;
      }
    }
    if (!r.ok() || !have_simu || !have_pose) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!r.ok() || !r.finish()) return std::nullopt;
  return out;
}

void SwitchSimu::save() const {
  (void)util::fs::write_file_atomic(util::paths::sys(kPath), to_json(), 0644);
}

SwitchSimu SwitchSimu::load() {
  const auto text = read_small_file(util::paths::sys(kPath).string());
  if (!text || !util::utf8::valid(*text)) return {};
  return parse(*text).value_or(SwitchSimu{});
}

}  // namespace orvik_grpc::switch_simu
