#include "task/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kvdb/dbs.hpp"
#include "kvdb/ops.hpp"
#include "kvdb/staged.hpp"
#include "proto/json_mapping.hpp"
#include "task/file_ops.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"
#include "zip_time.hpp"

namespace velmar::tool::file {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfo = "info.json";
/// The largest "info.json" read.
constexpr zip_uint64_t kMaxInfo = 16u << 20;

using Filter = std::function<bool(std::string_view)>;

bool everything(std::string_view) { return true; }
bool hidden_but_backups(std::string_view rel) { return rel.starts_with('.') && !rel.starts_with(kBackupDir); }
bool not_hidden(std::string_view rel) { return rel.empty() || !rel.starts_with('.'); }

struct Tree {
  std::string_view dir;  ///< as written on the target
  Filter filter;
  std::string_view pattern;  ///< what restore extracts into `dir`
};

struct Set {
  std::string_view prefix;
  bool (orvik::backup::Options::*selected)() const;
  std::vector<Tree> trees;
};

const std::vector<Set>& sets() {
  using O = orvik::backup::Options;
  static const std::vector<Set> s = {
      {"tmp", &O::tmp, {{"/data/data/rc/tmp_db", everything, "tmp/tmp_db/*"}}},
      {"arm", &O::arm, {{"/data/data/rc/arm_cfg", everything, "arm/arm_cfg/*"}}},
      {"config", &O::config, {{"/data/user/cfg", everything, "config/cfg/*"}}},
      {"data",
       &O::data,
       {{"/data/user/db", everything, "data/db/*"}, {"/data/user/file", hidden_but_backups, "data/file/*"}}},
      {"file", &O::file, {{"/data/user/file", not_hidden, "file/file/*"}}},
      {"docker", &O::docker, {{"/data/user/space", everything, "docker/space/*"}}},
      {"ds", &O::ds, {{"/data/data/ds", everything, "ds/ds/*"}}},
  };
  return s;
}

FileError zip_failure(zip_t* za) {
  zip_error_t* e = zip_get_error(za);
  return FileError{FileError::Kind::Zip, zip_error_code_zip(e), zip_error_strerror(e)};
}

FileResult<void> add_info(Archive& archive, const std::string& json) {
  zip_t* za = archive.get();
  // The buffer is read when the archive is written: libzip keeps its own copy.
  auto* copy = static_cast<char*>(std::malloc(json.size() == 0 ? 1 : json.size()));
  if (copy == nullptr) return std::unexpected(FileError::os(ENOMEM));
  std::memcpy(copy, json.data(), json.size());
  zip_source_t* src = zip_source_buffer(za, copy, json.size(), 1);
  if (src == nullptr) {
    std::free(copy);
    return std::unexpected(zip_failure(za));
  }
  const zip_int64_t idx = zip_file_add(za, std::string(kInfo).c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return std::unexpected(zip_failure(za));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0755U) << 16) != 0) {
    return std::unexpected(zip_failure(za));
  }
  return {};
}

FileResult<orvik::backup::BackupInfo> read_info(Archive& archive) {
  zip_t* za = archive.get();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za, std::string(kInfo).c_str(), 0, &st) != 0) return std::unexpected(zip_failure(za));
  if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size > kMaxInfo) return std::unexpected(FileError::refused("info.json is too large"));
  zip_file_t* zf = zip_fopen_index(za, st.index, 0);
  if (zf == nullptr) return std::unexpected(zip_failure(za));
  std::string text(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip_fread(zf, text.data(), text.size());
  zip_fclose(zf);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return std::unexpected(zip_failure(za));
  if (auto bad = util::utf8::check(text)) return std::unexpected(FileError::refused(*bad));
  auto info = orvik_proto::json::from_json<orvik::backup::BackupInfo>(text);
  if (!info) return std::unexpected(FileError::refused(info.error().display()));
  return std::move(*info);
}

/// A directory as written on the target under the data root; the user file root is the file area's own.
fs::path where(const FileSystem& files, std::string_view dir) {
  if (dir == "/data/user/file") return files.root();
  return util::paths::sys(dir);
}

void remove_regular_files(const fs::path& dir) {
  walk_tree(dir, [](const WalkEntry& e) {
    if (e.type == fs::file_type::regular) {
      std::error_code ec;
      fs::remove(e.path, ec);
    }
    return true;
  });
}

void remove_top_level(const fs::path& dir, const Filter& selected) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> chosen;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = util::utf8::lossy(it->path().filename().native());
    if (!name.empty() && selected(name)) chosen.push_back(it->path());
  }
  for (const auto& p : chosen) fs::remove_all(p, ec);
}

constexpr std::string_view kRestoreTarget = "velmar::tool::file::backup";

constexpr std::array<std::string_view, 4> kStoreRoots = {orvik_kvdb::dbs::kUserDb, orvik_kvdb::dbs::kUserCfg,
                                                         orvik_kvdb::dbs::kArmCfg, orvik_kvdb::dbs::kTmpDb};

// A store root, as a set names its directory.
bool store_root(std::string_view dir) { return std::find(kStoreRoots.begin(), kStoreRoots.end(), dir) != kStoreRoots.end(); }

// The name of a database directory of a store root: a database number as the store root writes it.
bool database_name(const std::string& name) {
  if (name.empty() || name.size() > 2 || name.find_first_not_of("0123456789") != std::string::npos) return false;
  if (name.size() > 1 && name[0] == '0') return false;
  return std::stoul(name) <= orvik_kvdb::dbs::kMaxDirs;
}

// A database directory of a store root: the stores remove temporary files there themselves when they open it.
bool store_directory(const fs::path& dir) {
  if (!database_name(dir.filename().native())) return false;
  const fs::path root = dir.parent_path();
  for (std::string_view r : kStoreRoots) {
    if (root == util::paths::sys(r)) return true;
  }
  return false;
}

// A file name a store gives a key: one it reads as a key, without "~" (the stores' temporary files and long keys'
// files alone have one), or a long key's file (its name cut, "~" and 64 lower-case hexadecimal digits).
bool key_file_name(const std::string& name) {
  if (orvik_kvdb::is_temp_file_name(name) || !orvik_kvdb::file_name_to_key(name)) return false;
  const std::size_t tilde = name.find('~');
  if (tilde == std::string::npos) return true;
  return tilde + 1 + 64 == name.size() &&
         name.find_first_not_of("0123456789abcdef", tilde + 1) == std::string::npos;
}

// The files of the databases of the store roots `roots` that hold a key and that none of `chosen` replaces: what
// those stores would still read beside the restored keys. Errors: a directory that cannot be listed.
FileResult<std::vector<fs::path>> files_not_brought_back(const std::vector<fs::path>& roots,
                                                         const std::vector<Extraction>& chosen) {
  std::set<fs::path> brought;
  for (const Extraction& e : chosen) brought.insert(e.dest.lexically_normal());
  std::vector<fs::path> out;
  for (const fs::path& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    std::vector<fs::path> databases;
    for (fs::directory_iterator it(root, ec), last; !ec && it != last; it.increment(ec)) {
      std::error_code sec;
      if (it->is_directory(sec) && database_name(it->path().filename().native())) databases.push_back(it->path());
    }
    if (ec) return std::unexpected(FileError::os(ec.value()));
    for (const fs::path& db : databases) {
      for (fs::directory_iterator it(db, ec), last; !ec && it != last; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        std::error_code sec;
        if (!it->is_regular_file(sec) || !key_file_name(name)) continue;
        if (!brought.contains(it->path().lexically_normal())) out.push_back(it->path());
      }
      if (ec) return std::unexpected(FileError::os(ec.value()));
    }
  }
  return out;
}

// The restore's own temporary files: "~restore.", the process's id, ".", a random number of 16 hexadecimal digits
// drawn for the restore, ".", the file's number in the restore and "~tmp". The stores take such a name for a
// temporary file of an earlier version (and remove it when they open), and the start after a kill removes only the
// names of the restore its note names: a user's file that merely looks temporary ("draft~tmp", "~tmp.5.7") stays.
constexpr std::string_view kStagedPrefix = "~restore.";
constexpr std::string_view kStagedSuffix = "~tmp";
constexpr std::size_t kNonceDigits = 16;

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

bool hex_digits(std::string_view s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string new_stage_prefix() {
  std::random_device random;
  const std::uint64_t nonce = (std::uint64_t{random()} << 32) ^ random();
  return fmt::format("{}{}.{:016x}.", kStagedPrefix, ::getpid(), nonce);
}

// A name prefix as new_stage_prefix draws it.
bool stage_prefix(std::string_view p) {
  if (!p.starts_with(kStagedPrefix) || !p.ends_with('.')) return false;
  p.remove_prefix(kStagedPrefix.size());
  p.remove_suffix(1);
  const std::size_t dot = p.find('.');
  return dot != std::string_view::npos && all_digits(p.substr(0, dot)) && hex_digits(p.substr(dot + 1), kNonceDigits);
}

std::string staged_name(std::string_view prefix, std::size_t n) { return fmt::format("{}{}{}", prefix, n, kStagedSuffix); }

// A file the restore of `prefix` staged.
bool staged_by(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() + kStagedSuffix.size() || !name.starts_with(prefix) || !name.ends_with(kStagedSuffix)) {
    return false;
  }
  return all_digits(name.substr(prefix.size(), name.size() - prefix.size() - kStagedSuffix.size()));
}

// A file some restore staged: a name of this version's, or the stores' own temporary name ("~tmp.", a process's
// id, "." and a number) under which the versions before it staged.
bool a_staged_name(std::string_view name) {
  if (name.starts_with("~tmp.")) return orvik_kvdb::is_temp_file_name(name);
  if (!name.starts_with(kStagedPrefix)) return false;
  const std::size_t dot = name.find('.', kStagedPrefix.size());
  if (dot == std::string_view::npos) return false;
  const std::size_t prefix_size = dot + 1 + kNonceDigits + 1;
  return name.size() > prefix_size && stage_prefix(name.substr(0, prefix_size)) &&
         staged_by(name, name.substr(0, prefix_size));
}

// SHA-256 of what is added, in lower-case hexadecimal.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  bool ok() const noexcept { return ctx_ != nullptr; }
  void add(std::string_view bytes) {
    if (ctx_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) ctx_.reset();
  }
  // Empty when it failed.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int n = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md.data(), &n) != 1) return {};
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

constexpr std::size_t kDigestDigits = 64;

std::string digest_of(std::string_view bytes) {
  Digest d;
  d.add(bytes);
  return d.hex();
}

// The digest of the regular file `p` (a link not followed); none when it cannot be read.
std::optional<std::string> file_digest(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  Digest d;
  std::array<char, 1 << 16> buf;
  bool read_all = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      read_all = n == 0;
      break;
    }
    d.add(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  std::string hex = d.hex();
  if (!read_all || hex.empty()) return std::nullopt;
  return hex;
}

// The mark of a decided restore: one step after another, each its kind and its paths, every field ended by NUL. A
// path under the data root is written relative to it, so that a start that reaches the data root by another path
// (another mount of its volume) finds the files. Beside it, written before it (kRestoreMarkSums), what lets a start
// tell a file put in place from one never put there: the name prefix of the restore's files, the digest of the
// mark, and the size and digest of each file it puts in place, in the mark's order, every field ended by NUL. A mark
// without them (or with those of another mark) is an earlier version's.
constexpr std::string_view kMarkPut = "put";        // a staged file and its target
constexpr std::string_view kMarkRemove = "remove";  // a file the restore does not bring back

fs::path data_root() {
  fs::path root = util::paths::data_root().lexically_normal();
  if (!root.has_filename() && root != root.root_path()) root = root.parent_path();  // "/x/" is "/x"
  return root;
}

std::string mark_path_of(const fs::path& p) {
  const fs::path rel = p.lexically_normal().lexically_relative(data_root());
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return p.native();
  return rel.native();
}

void append_fields(std::string& out, std::initializer_list<std::string_view> fields) {
  for (std::string_view field : fields) {
    out.append(field);
    out.push_back('\0');
  }
}

std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    if (end == std::string_view::npos) return {};  // cut short
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return fields;
}

// A path as this daemon writes it in a mark: relative to the data root, every part a name (no "." or ".."); as
// one path of parts joined by "/".
std::optional<fs::path> mark_relative(std::string_view field) {
  if (field.empty() || field.front() == '/') return std::nullopt;
  fs::path out;
  for (const fs::path& part : fs::path(std::string(field))) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    out /= part;
  }
  return out;
}

// The directories a restore writes, relative to the data root.
const std::vector<fs::path>& restored_dirs() {
  static const std::vector<fs::path> dirs = [] {
    std::vector<fs::path> out;
    for (const Set& set : sets()) {
      for (const Tree& tree : set.trees) out.push_back(fs::path(tree.dir).relative_path());
    }
    return out;
  }();
  return dirs;
}

// `rel` is one of the directories a restore writes, or lies below one.
bool in_restored_dir(const fs::path& rel, bool or_itself) {
  for (const fs::path& d : restored_dirs()) {
    if (or_itself && rel == d) return true;
    if (rel.native().starts_with(d.native() + "/")) return true;
  }
  return false;
}

// A file that holds a key in a database of a store root: the only files a restore removes.
bool store_key_file(const fs::path& rel) {
  const fs::path db = rel.parent_path();
  const fs::path root = db.parent_path();
  if (!database_name(db.filename().native()) || !key_file_name(rel.filename().native())) return false;
  return std::any_of(kStoreRoots.begin(), kStoreRoots.end(),
                     [&](std::string_view r) { return fs::path(r).relative_path() == root; });
}

struct MarkStep {
  bool put = false;
  fs::path from;  // the staged file (put)
  fs::path to;
};

// The steps of `mark`, each checked against what a restore of this daemon writes: paths relative to the data root
// without a ".." part, a file put in place in a directory a restore writes, from a file staged beside it under a
// restore's temporary name, a file removed only when it holds a key of a store. Errors: why the mark is not one.
std::expected<std::vector<MarkStep>, std::string> read_mark(std::string_view mark) {
  const std::vector<std::string_view> fields = fields_of(mark);
  if (fields.empty()) return std::unexpected("it does not read as steps");
  std::vector<MarkStep> steps;
  const auto below_root = [](std::string_view field) -> std::expected<fs::path, std::string> {
    if (auto rel = mark_relative(field)) return *rel;
    return std::unexpected(fmt::format("{:?} is no path below the data root", field));
  };
  for (std::size_t i = 0; i < fields.size();) {
    if (fields[i] == kMarkPut && i + 2 < fields.size()) {
      auto from = below_root(fields[i + 1]);
      if (!from) return std::unexpected(from.error());
      auto to = below_root(fields[i + 2]);
      if (!to) return std::unexpected(to.error());
      if (!in_restored_dir(*to, false)) {
        return std::unexpected(fmt::format("{:?} lies in no directory a restore writes", fields[i + 2]));
      }
      if (from->parent_path() != to->parent_path() || !a_staged_name(from->filename().native())) {
        return std::unexpected(
            fmt::format("{:?} is no file a restore stages beside {:?}", fields[i + 1], fields[i + 2]));
      }
      steps.push_back({true, data_root() / *from, data_root() / *to});
      i += 3;
    } else if (fields[i] == kMarkRemove && i + 1 < fields.size()) {
      auto to = below_root(fields[i + 1]);
      if (!to) return std::unexpected(to.error());
      if (!store_key_file(*to)) return std::unexpected(fmt::format("{:?} holds no key of a store", fields[i + 1]));
      steps.push_back({false, {}, data_root() / *to});
      i += 2;
    } else {
      return std::unexpected("it does not read as steps");
    }
  }
  return steps;
}

struct Sum {
  std::uintmax_t size = 0;
  std::string digest;
};

struct Sums {
  std::string prefix;    // of the names of the restore's files
  std::vector<Sum> puts;  // in the mark's order
};

// The sums `text` of `mark`, which puts `puts` files in place: none when they are another mark's (or there are
// none). Errors: sums of this mark that do not read.
std::expected<std::optional<Sums>, std::string> read_sums(std::string_view text, std::string_view mark,
                                                           std::size_t puts) {
  const std::vector<std::string_view> fields = fields_of(text);
  if (fields.size() < 2 || fields[1] != digest_of(mark)) return std::nullopt;
  const auto damaged = std::unexpected(std::string("its sums do not read"));
  if (!stage_prefix(fields[0]) || fields.size() != 2 + 2 * puts) return damaged;
  Sums sums{std::string(fields[0]), {}};
  for (std::size_t i = 2; i < fields.size(); i += 2) {
    Sum sum;
    const std::string_view size = fields[i];
    if (!all_digits(size) || std::from_chars(size.data(), size.data() + size.size(), sum.size).ec != std::errc{} ||
        !hex_digits(fields[i + 1], kDigestDigits)) {
      return damaged;
    }
    sum.digest = fields[i + 1];
    sums.puts.push_back(std::move(sum));
  }
  return sums;
}

// Syncs each file system on which one of `dirs` lies, once.
FileResult<void> sync_file_systems(const std::vector<fs::path>& dirs) {
  std::vector<dev_t> done;
  for (const fs::path& d : dirs) {
    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(FileError::os(errno));
    struct stat st {};
    int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (err == 0 && std::find(done.begin(), done.end(), st.st_dev) == done.end()) {
      if (::syncfs(fd) == 0) {
        done.push_back(st.st_dev);
      } else {
        err = errno;
      }
    }
    ::close(fd);
    if (err != 0) return std::unexpected(FileError::os(err));
  }
  return {};
}

// Finishes a restore a kill cut short once it was decided: puts in place each staged file still there (those
// gone were put in place before the kill), removes what it does not bring back, and makes that durable.
void finish(const std::vector<MarkStep>& steps) {
  std::size_t put = 0;
  std::size_t removed = 0;
  std::size_t failed = 0;
  std::vector<fs::path> dirs;
  for (const MarkStep& step : steps) {
    std::error_code ec;
    if (step.put) {
      if (!fs::exists(fs::symlink_status(step.from, ec))) continue;
      fs::rename(step.from, step.to, ec);
      if (ec) {
        ++failed;
        util::log::error(kRestoreTarget, "a restore cut short: {:?} cannot be put in place: {}", step.to.native(),
                         ec.message());
        fs::remove(step.from, ec);
        continue;
      }
      ++put;
    } else {
      if (!fs::remove(step.to, ec)) continue;
      ++removed;
    }
    dirs.push_back(step.to.parent_path());
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  if (auto r = sync_file_systems(dirs); !r) {
    util::log::error(kRestoreTarget, "a restore cut short: its files cannot be synced: {}", r.error().display());
  }
  util::log::info(kRestoreTarget, "a restore cut short was finished: {} file(s) put in place, {} removed{}", put,
                  removed, failed > 0 ? fmt::format(", {} that could not be", failed) : std::string());
}

// Why the decided restore of `steps` cannot be finished: a file it puts in place is neither still staged (of the
// size its sums record) nor already in place (of the size and digest they record); without sums, which alone tell
// a file put in place, one is no longer staged. None when every one is either.
std::optional<std::string> why_unfinishable(const std::vector<MarkStep>& steps, const std::optional<Sums>& sums) {
  std::size_t puts = 0;
  std::size_t lost = 0;
  std::size_t in_place = 0;
  std::string first;
  for (const MarkStep& step : steps) {
    if (!step.put) continue;
    const Sum* sum = sums ? &sums->puts[puts] : nullptr;
    ++puts;
    std::error_code ec;
    const fs::file_status staged = fs::symlink_status(step.from, ec);
    bool sound = false;
    if (fs::is_regular_file(staged)) {
      sound = sum == nullptr || fs::file_size(step.from, ec) == sum->size;
    } else if (sum != nullptr && !fs::exists(staged)) {
      std::error_code tec;
      sound = fs::is_regular_file(fs::symlink_status(step.to, tec)) && fs::file_size(step.to, tec) == sum->size &&
              file_digest(step.to) == sum->digest;
      in_place += sound ? 1 : 0;
    }
    if (!sound && lost++ == 0) first = step.to.native();
  }
  if (lost == 0) return std::nullopt;
  if (!sums) {
    return fmt::format("{} of the {} file(s) it puts in place are no longer staged, {:?} the first, and its mark, "
                       "of an earlier version, cannot tell one put in place",
                       lost, puts, first);
  }
  return fmt::format("{} of the {} file(s) it puts in place are neither staged nor in place, {:?} the first ({} "
                     "were in place)",
                     lost, puts, first, in_place);
}

// Removes the files the restore of `steps` staged that are still there.
std::size_t remove_staged(const std::vector<MarkStep>& steps) {
  std::size_t removed = 0;
  for (const MarkStep& step : steps) {
    std::error_code ec;
    if (step.put && fs::is_regular_file(fs::symlink_status(step.from, ec)) && fs::remove(step.from, ec)) ++removed;
  }
  return removed;
}

// Renames the mark (and its sums) to a name of their own beside it, for a person to look at, and gives that name.
fs::path set_aside(const fs::path& mark_path, const fs::path& sums_path) {
  fs::path aside = mark_path;
  aside += ".refused";
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(aside, ec)) && n < 1000; ++n) {
    aside = mark_path;
    aside += ".refused." + std::to_string(n);
  }
  fs::rename(mark_path, aside, ec);
  if (ec) {
    util::log::error(kRestoreTarget, "the refused mark cannot be set aside: {}", ec.message());
    return mark_path;
  }
  if (fs::exists(fs::symlink_status(sums_path, ec))) {
    fs::path sums_aside = aside;
    sums_aside += ".sums";
    fs::rename(sums_path, sums_aside, ec);
  }
  (void)util::fs::sync_dir(mark_path.parent_path());
  return aside;
}

// Settles the mark `mark` of a restore cut short (its sums `sums`, when there are any): finished when it is one
// this daemon writes and every file it puts in place is still staged or already in place; else nothing of it is
// done.
void settle_mark(const fs::path& mark_path, const fs::path& sums_path, std::string_view mark,
                 std::optional<std::string> sums_text) {
  auto steps = read_mark(mark);
  std::optional<Sums> sums;
  if (steps && sums_text) {
    const auto puts = static_cast<std::size_t>(std::count_if(steps->begin(), steps->end(), [](const MarkStep& m) { return m.put; }));
    if (auto read = read_sums(*sums_text, mark, puts); !read) {
      steps = std::unexpected(read.error());
    } else {
      sums = std::move(*read);
    }
  }
  if (steps && sums) {
    for (const MarkStep& step : *steps) {
      if (step.put && !staged_by(step.from.filename().native(), sums->prefix)) {
        steps = std::unexpected(fmt::format("{:?} is no file of the restore its sums name", step.from.native()));
        break;
      }
    }
  }
  if (!steps) {
    const fs::path aside = set_aside(mark_path, sums_path);
    util::log::error(kRestoreTarget,
                     "the mark of a restore cut short is refused, {}: no restore of this controller writes it, so "
                     "nothing of it is done; it is set aside as {:?}",
                     steps.error(), aside.native());
    return;
  }
  if (const auto why = why_unfinishable(*steps, sums)) {
    const std::size_t removed = remove_staged(*steps);
    util::log::error(kRestoreTarget,
                     "a restore cut short cannot be finished: {}; nothing is put in place or removed but the {} "
                     "file(s) it had staged, and its mark is discarded",
                     *why, removed);
  } else {
    finish(*steps);
  }
  std::error_code ec;
  fs::remove(mark_path, ec);
  (void)util::fs::sync_dir(mark_path.parent_path());
  fs::remove(sums_path, ec);
}

// `dir` as the note names it, relative to the data root, when it is a directory a restore writes or one below it.
std::optional<fs::path> noted_dir(std::string_view entry) {
  const fs::path p{std::string(entry)};
  if (!p.is_absolute()) return std::nullopt;
  const fs::path rel = p.lexically_normal().lexically_relative(data_root());
  auto checked = mark_relative(rel.native());
  if (!checked || !in_restored_dir(*checked, true)) return std::nullopt;
  return data_root() / *checked;
}

}  // namespace

FileResult<std::string> backup_path(const FileSystem& fs, std::string_view name) {
  if (!util::paths::is_plain_name(name) || name.find('\\') != std::string_view::npos) {
    return std::unexpected(FileError::refused("the backup name must be a plain file name"));
  }
  return fs.get_path(kBackupDir, name);
}

FileResult<void> backup(const FileSystem& fs, std::string_view name, const orvik::backup::Options& option,
                        orvik::backup::BackupInfo info) {
  auto path = backup_path(fs, name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(fs::path(*path).parent_path(), ec);
  if (ec) return std::unexpected(FileError::os(ec.value()));
  // libzip writes the archive to a temporary file beside it and renames it once it is complete.
  auto archive = Archive::open(*path, Archive::Mode::Create);
  if (!archive) return std::unexpected(archive.error());
  const EntryOptions entry{.deflate = true, .unix_permissions = 0755};
  for (const Set& set : sets()) {
    if (!(option.*set.selected)()) continue;
    for (const Tree& tree : set.trees) {
      auto r = zip_file(*archive, where(fs, tree.dir).string(), tree.filter, set.prefix, entry);
      if (!r) return r;
    }
  }
  auto* opt = info.mutable_option();
  *opt = option;
  auto json = orvik_proto::json::to_json(info);
  if (!json) return std::unexpected(FileError::refused(json.error().text));
  if (auto r = add_info(*archive, *json); !r) return r;
  return archive->close();
}

FileResult<orvik::backup::BackupInfo> get_backup_info(const FileSystem& fs, std::string_view name) {
  auto path = backup_path(fs, name);
  if (!path) return std::unexpected(path.error());
  auto archive = Archive::open(*path, Archive::Mode::Read);
  if (!archive) return std::unexpected(archive.error());
  return read_info(*archive);
}

struct Restore::State {
  Archive archive;
  std::vector<Extraction> chosen;
  std::vector<fs::path> store_roots;          // the store roots of the sets restored, as written on the target
  std::string prefix;                          // of the names of the files it stages
  std::vector<orvik_kvdb::StagedFile> staged;  // in the order of `chosen`, from `committed` on not yet in place
  std::vector<Sum> sums;                       // of `staged`, each its size and digest
  std::size_t committed = 0;
  std::vector<fs::path> gone;  // the store files the restore does not bring back, removed after the renames
  std::size_t removed = 0;     // of `gone`, those removed
  std::vector<fs::path> made;  // directories made while staging, parents first
  bool noted = false;
  bool summed = false;
  bool marked = false;
  bool changed = false;
  StepHook step;

  explicit State(Archive a) : archive(std::move(a)) {}
  ~State() {
    unmark();  // first: a start must not put in place what is removed below
    staged.clear();  // removes every temporary file not renamed in
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      std::error_code ec;
      fs::remove(*it, ec);  // only when empty: a directory a file was renamed into stays
    }
    if (noted) {
      std::error_code ec;
      fs::remove(util::paths::sys(kRestoreNote), ec);
    }
  }

  void stepped(std::string_view what) {
    if (step) step(what);
  }

  // Removes the mark durably, then its sums; false when the mark could not be removed.
  bool unmark() noexcept {
    const fs::path mark = util::paths::sys(kRestoreMark);
    std::error_code ec;
    if (marked) {
      fs::remove(mark, ec);
      if (ec) return false;
      marked = false;
      (void)util::fs::sync_dir(mark.parent_path());
    }
    if (summed) {
      fs::remove(util::paths::sys(kRestoreMarkSums), ec);
      summed = false;
    }
    return true;
  }

  // Makes the missing directories of `dir`, noting each it made.
  FileResult<void> make_dirs(const fs::path& dir) {
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
      std::error_code ec;
      if (fs::is_directory(p, ec)) break;
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0777) != 0) return std::unexpected(FileError::os(errno));
      made.push_back(*it);
    }
    return {};
  }
};

Restore::Restore(std::unique_ptr<State> s) : s_(std::move(s)) {}
Restore::Restore(Restore&&) noexcept = default;
Restore& Restore::operator=(Restore&&) noexcept = default;
Restore::~Restore() = default;

bool Restore::changed() const noexcept { return s_->changed; }

void Restore::on_step(StepHook hook) { s_->step = std::move(hook); }

FileResult<void> Restore::stage() {
  State& s = *s_;
  // What the restored stores hold that the archive does not bring back goes in the same step as what it brings:
  // a key left behind would read beside the restored ones (another record's task output, a key set since).
  if (auto gone = files_not_brought_back(s.store_roots, s.chosen); gone) {
    s.gone = std::move(*gone);
  } else {
    return std::unexpected(gone.error());
  }
  if (s.chosen.empty()) return {};
  std::vector<fs::path> dirs;
  for (const Extraction& e : s.chosen) dirs.push_back(e.dest.parent_path());
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  // Every file it stages bears a name of its own: the next start removes those and nothing else.
  s.prefix = new_stage_prefix();
  // The stores remove temporary files in their directories when they open them; the others are noted with the
  // prefix of the restore's names, so that the next start removes what a kill leaves there. The note is written
  // before any of them, and removed last.
  std::string note;
  for (const fs::path& d : dirs) {
    if (store_directory(d)) continue;
    append_fields(note, {d.native()});
  }
  if (!note.empty()) {
    append_fields(note, {s.prefix});
    const fs::path note_path = util::paths::sys(kRestoreNote);
    std::error_code ec;
    fs::create_directories(note_path.parent_path(), ec);
    if (ec) return std::unexpected(FileError::os(ec.value()));
    s.noted = true;
    if (auto r = util::fs::write_file_atomic(note_path, note); !r) {
      return std::unexpected(FileError::os(r.error().value()));
    }
  }
  s.stepped("noted");
  s.staged.reserve(s.chosen.size());
  for (const Extraction& e : s.chosen) {
    if (auto r = s.make_dirs(e.dest.parent_path()); !r) return r;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(e.dest, ec))) return std::unexpected(FileError::os(EISDIR));
    auto file = orvik_kvdb::StagedFile::create(e.dest, staged_name(s.prefix, s.staged.size()));
    if (!file) return std::unexpected(FileError::os(file.error().value()));
    Digest digest;
    if (!digest.ok()) return std::unexpected(FileError::os(ENOMEM));
    Sum sum;
    auto r = read_entry(s.archive, e.index, [&](std::string_view piece) -> FileResult<void> {
      if (auto w = file->append(piece); !w) return std::unexpected(FileError::os(w.error().value()));
      digest.add(piece);
      sum.size += piece.size();
      return {};
    });
    if (!r) return r;
    if (auto c = file->close(); !c) return std::unexpected(FileError::os(c.error().value()));
    sum.digest = digest.hex();
    if (sum.digest.empty()) return std::unexpected(FileError::os(ENOMEM));
    s.staged.push_back(std::move(*file));
    s.sums.push_back(std::move(sum));
    s.stepped("staged");
  }
  // One sync of each file system rather than one of each file: a restore writes thousands of files at once.
  if (auto r = sync_file_systems(dirs); !r) return r;
  s.stepped("synced");
  return {};
}

FileResult<void> Restore::commit() {
  State& s = *s_;
  if (s.staged.empty() && s.gone.empty()) return {};
  // The mark decides the restore: from the moment it is on disk a start finishes what a kill cut short, and before
  // it a start removes what was staged. It is removed, durably, before the call returns.
  if (!s.marked) {
    std::string mark;
    for (std::size_t i = s.committed; i < s.staged.size(); ++i) {
      append_fields(mark, {kMarkPut, mark_path_of(s.staged[i].staged_path()), mark_path_of(s.staged[i].path())});
    }
    for (std::size_t i = s.removed; i < s.gone.size(); ++i) append_fields(mark, {kMarkRemove, mark_path_of(s.gone[i])});
    // Its sums first: a mark on disk always has them beside it.
    std::string sums;
    const std::string mark_digest = digest_of(mark);
    if (mark_digest.empty()) return std::unexpected(FileError::os(ENOMEM));
    append_fields(sums, {s.prefix, mark_digest});
    for (std::size_t i = s.committed; i < s.staged.size(); ++i) {
      append_fields(sums, {std::to_string(s.sums[i].size), s.sums[i].digest});
    }
    const fs::path mark_path = util::paths::sys(kRestoreMark);
    std::error_code ec;
    fs::create_directories(mark_path.parent_path(), ec);
    if (ec) return std::unexpected(FileError::os(ec.value()));
    s.summed = true;
    if (auto r = util::fs::write_file_atomic(util::paths::sys(kRestoreMarkSums), sums); !r) {
      return std::unexpected(FileError::os(r.error().value()));
    }
    s.stepped("summed");
    if (auto r = util::fs::write_file_atomic(mark_path, mark); !r) {
      return std::unexpected(FileError::os(r.error().value()));
    }
    s.marked = true;
    s.stepped("marked");
  }
  FileResult<void> result;
  std::vector<fs::path> dirs;
  for (; s.committed < s.staged.size(); ++s.committed) {
    orvik_kvdb::StagedFile& file = s.staged[s.committed];
    if (auto r = file.commit(); !r) {
      result = std::unexpected(FileError::os(r.error().value()));
      break;
    }
    s.changed = true;
    dirs.push_back(file.path().parent_path());
    s.stepped("renamed");
  }
  for (; result && s.removed < s.gone.size(); ++s.removed) {
    std::error_code ec;
    fs::remove(s.gone[s.removed], ec);
    if (ec) {
      result = std::unexpected(FileError::os(ec.value()));
      break;
    }
    s.changed = true;
    dirs.push_back(s.gone[s.removed].parent_path());
    s.stepped("removed");
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  // The renames and removals made are durable whatever came after them, and so before the mark goes.
  if (auto r = sync_file_systems(dirs); !r && result) result = r;
  s.stepped("synced");
  // A restore that failed here ends here too: what it did not put in place is removed, never finished later.
  if (!s.unmark() && result) result = std::unexpected(FileError::refused("the restore's mark cannot be removed"));
  s.stepped("unmarked");
  return result;
}

FileResult<Restore> open_restore(const FileSystem& fs, std::string_view name, const orvik::backup::Options& option) {
  auto path = backup_path(fs, name);
  if (!path) return std::unexpected(path.error());
  auto archive = Archive::open(*path, Archive::Mode::Read);
  if (!archive) return std::unexpected(archive.error());
  auto info = read_info(*archive);
  if (!info) return std::unexpected(info.error());
  auto state = std::make_unique<Restore::State>(std::move(*archive));
  for (const Set& set : sets()) {
    if (!(option.*set.selected)() || !(info->option().*set.selected)()) continue;
    for (const Tree& tree : set.trees) {
      auto chosen = select_entries(state->archive, {std::string(tree.pattern)}, where(fs, tree.dir).string());
      if (!chosen) return std::unexpected(chosen.error());
      for (Extraction& e : *chosen) state->chosen.push_back(std::move(e));
      if (store_root(tree.dir)) state->store_roots.push_back(where(fs, tree.dir));
    }
  }
  return Restore(std::move(state));
}

void settle_restore() {
  const fs::path mark_path = util::paths::sys(kRestoreMark);
  const fs::path sums_path = util::paths::sys(kRestoreMarkSums);
  const fs::path note_path = util::paths::sys(kRestoreNote);
  // The temporary files of the mark's, its sums' and the note's own writes (a kill while one was written).
  std::error_code ec;
  for (fs::directory_iterator it(mark_path.parent_path(), ec), last; !ec && it != last; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    for (const fs::path& of : {mark_path, sums_path, note_path}) {
      if (name.starts_with(of.filename().native() + ".tmp.")) {
        std::error_code rec;
        fs::remove(it->path(), rec);
      }
    }
  }
  const auto mark = util::fs::read_file(mark_path);
  if (mark) {
    std::optional<std::string> sums;
    if (auto read = util::fs::read_file(sums_path)) sums = std::move(*read);
    settle_mark(mark_path, sums_path, *mark, std::move(sums));
  } else {
    fs::remove(sums_path, ec);  // a kill between the sums and the mark: the restore was not decided
  }
  auto note = util::fs::read_file(note_path);
  if (!note) return;
  std::string prefix;
  std::vector<fs::path> dirs;
  for (std::string_view entry : fields_of(*note)) {
    if (stage_prefix(entry)) {
      prefix = entry;
    } else if (auto dir = noted_dir(entry)) {
      dirs.push_back(std::move(*dir));
    } else {
      util::log::error(kRestoreTarget, "the note of a restore cut short names {:?}, no directory a restore writes: "
                       "it is left alone", entry);
    }
  }
  std::size_t removed = 0;
  if (prefix.empty()) {
    // An earlier version staged under the stores' own temporary names, which a user's file may bear too.
    if (!dirs.empty()) {
      util::log::warn(kRestoreTarget,
                      "a restore of an earlier version was cut short: the files it staged in {} directories cannot be "
                      "told from a user's files, and are left in place",
                      dirs.size());
    }
  } else {
    for (const fs::path& dir : dirs) {
      for (fs::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) {
        std::error_code sec;
        if (!it->is_regular_file(sec) || !staged_by(it->path().filename().native(), prefix)) continue;
        if (fs::remove(it->path(), sec)) ++removed;
      }
    }
  }
  fs::remove(note_path, ec);
  if (!mark) util::log::info(kRestoreTarget, "a restore was cut short: {} file(s) it left were removed", removed);
}

void clean(const FileSystem& fs, const orvik::backup::Options& option) {
  if (option.tmp()) {
    for (std::string_view d : {"/data/data/rc/tmp_db", "/tmp", "/var/tmp", "/cache", "/var/cache", "/var/log"})
      remove_regular_files(util::paths::sys(d));
  }
  if (option.arm()) remove_regular_files(util::paths::sys("/data/data/rc/arm_cfg"));
  if (option.config()) remove_regular_files(util::paths::sys("/data/user/cfg"));
  if (option.data()) {
    remove_regular_files(util::paths::sys("/data/user/db"));
    remove_top_level(fs.root(), hidden_but_backups);
  }
  if (option.file()) remove_top_level(fs.root(), [](std::string_view n) { return !n.starts_with('.'); });
  if (option.docker()) remove_regular_files(util::paths::sys("/data/user/space"));
  if (option.ds()) remove_regular_files(util::paths::sys("/data/data/ds"));
}

}  // namespace velmar::tool::file
