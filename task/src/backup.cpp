#include "task/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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

// The mark of a decided restore: one step after another, each its kind and its paths, every field ended by NUL. A
// path under the data root is written relative to it, so that a start that reaches the data root by another path
// (another mount of its volume) finds the files.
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

fs::path path_of_mark(std::string_view field) {
  const fs::path p{std::string(field)};
  return p.is_absolute() ? p : data_root() / p;
}

void append_mark(std::string& mark, std::string_view kind, const fs::path& to) {
  for (const std::string& field : {std::string(kind), mark_path_of(to)}) {
    mark.append(field);
    mark.push_back('\0');
  }
}

void append_mark(std::string& mark, std::string_view kind, const fs::path& from, const fs::path& to) {
  for (const std::string& field : {std::string(kind), mark_path_of(from), mark_path_of(to)}) {
    mark.append(field);
    mark.push_back('\0');
  }
}

struct MarkStep {
  bool put = false;
  fs::path from;  // the staged file (put)
  fs::path to;
};

std::optional<std::vector<MarkStep>> read_mark(std::string_view mark) {
  std::vector<std::string_view> fields;
  while (!mark.empty()) {
    const std::size_t end = mark.find('\0');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    fields.push_back(mark.substr(0, end));
    mark.remove_prefix(end + 1);
  }
  std::vector<MarkStep> steps;
  for (std::size_t i = 0; i < fields.size();) {
    if (fields[i] == kMarkPut && i + 2 < fields.size() && !fields[i + 1].empty() && !fields[i + 2].empty()) {
      steps.push_back({true, path_of_mark(fields[i + 1]), path_of_mark(fields[i + 2])});
      i += 3;
    } else if (fields[i] == kMarkRemove && i + 1 < fields.size() && !fields[i + 1].empty()) {
      steps.push_back({false, {}, path_of_mark(fields[i + 1])});
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return steps;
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
  std::vector<orvik_kvdb::StagedFile> staged;  // in the order of `chosen`, from `committed` on not yet in place
  std::size_t committed = 0;
  std::vector<fs::path> gone;  // the store files the restore does not bring back, removed after the renames
  std::size_t removed = 0;     // of `gone`, those removed
  std::vector<fs::path> made;  // directories made while staging, parents first
  bool noted = false;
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

  // Removes the mark durably; false when it could not be.
  bool unmark() noexcept {
    if (!marked) return true;
    const fs::path mark = util::paths::sys(kRestoreMark);
    std::error_code ec;
    fs::remove(mark, ec);
    if (ec) return false;
    marked = false;
    (void)util::fs::sync_dir(mark.parent_path());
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
  // The stores remove temporary files in their directories when they open them; the others are noted, so that
  // the next start removes what a kill leaves there. The note is written before any of them, and removed last.
  std::string note;
  for (const fs::path& d : dirs) {
    if (store_directory(d)) continue;
    note += d.native();
    note.push_back('\0');
  }
  if (!note.empty()) {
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
    auto file = orvik_kvdb::StagedFile::create(e.dest);
    if (!file) return std::unexpected(FileError::os(file.error().value()));
    auto r = read_entry(s.archive, e.index, [&](std::string_view piece) -> FileResult<void> {
      if (auto w = file->append(piece); !w) return std::unexpected(FileError::os(w.error().value()));
      return {};
    });
    if (!r) return r;
    if (auto c = file->close(); !c) return std::unexpected(FileError::os(c.error().value()));
    s.staged.push_back(std::move(*file));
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
      append_mark(mark, kMarkPut, s.staged[i].staged_path(), s.staged[i].path());
    }
    for (std::size_t i = s.removed; i < s.gone.size(); ++i) append_mark(mark, kMarkRemove, s.gone[i]);
    const fs::path mark_path = util::paths::sys(kRestoreMark);
    std::error_code ec;
    fs::create_directories(mark_path.parent_path(), ec);
    if (ec) return std::unexpected(FileError::os(ec.value()));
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
  const fs::path note_path = util::paths::sys(kRestoreNote);
  // The temporary files of the mark's and the note's own writes (a kill while either was written).
  std::error_code ec;
  for (fs::directory_iterator it(mark_path.parent_path(), ec), last; !ec && it != last; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    for (const fs::path& of : {mark_path, note_path}) {
      if (name.starts_with(of.filename().native() + ".tmp.")) {
        std::error_code rec;
        fs::remove(it->path(), rec);
      }
    }
  }
  bool finished = false;
  if (auto mark = util::fs::read_file(mark_path)) {
    if (auto steps = read_mark(*mark)) {
      finish(*steps);
      finished = true;
    } else {
      util::log::error(kRestoreTarget, "the mark of a restore cut short does not read: what it staged is removed");
    }
    fs::remove(mark_path, ec);
    (void)util::fs::sync_dir(mark_path.parent_path());
  }
  auto note = util::fs::read_file(note_path);
  if (!note) return;
  std::size_t removed = 0;
  for (std::string_view rest = *note; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const fs::path dir(std::string(rest.substr(0, end)));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    for (fs::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) {
      std::error_code sec;
      if (!it->is_regular_file(sec) || !orvik_kvdb::is_temp_file_name(it->path().filename().native())) continue;
      if (fs::remove(it->path(), sec)) ++removed;
    }
  }
  fs::remove(note_path, ec);
  if (!finished) util::log::info(kRestoreTarget, "a restore was cut short: {} file(s) it left were removed", removed);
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
