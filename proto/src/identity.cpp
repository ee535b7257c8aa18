#include "proto/identity.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include "parsers_text.hpp"
#include "proto/parsers.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace proto::identity {
namespace {

// The values every record so far was sealed with.
constexpr std::string_view kDefaultNonce = "Vq3Lr8XkT1mZc6NpW4hYb9Ds";
constexpr std::uint8_t kDefaultMask = 0x6B;
static_assert(kDefaultNonce.size() == crypto_secretbox_NONCEBYTES);

constexpr std::string_view kLogTarget = "orvik_proto::system";

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

bool read_all(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Overwrites a buffer that held key or record text when the scope ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) noexcept : s_(s) {}
  ~WipeOnExit() { sodium_memzero(s_.data(), s_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

bool sodium_ready() noexcept { return sodium_init() >= 0; }

// The key's working copy lives here and is wiped however the operation ends.
struct KeyCopy {
  std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};
  ~KeyCopy() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::expected<void, IdentityError> check_key_and_nonce(std::string_view key, std::string_view nonce,
                                                       KeyCopy& copy) {
  if (!sodium_ready()) return std::unexpected(IdentityError::InitFail);
  if (key.size() != crypto_secretbox_KEYBYTES) return std::unexpected(IdentityError::KeyCreateFail);
  if (nonce.size() != crypto_secretbox_NONCEBYTES) return std::unexpected(IdentityError::NonceCreateFail);
  std::copy(key.begin(), key.end(), reinterpret_cast<char*>(copy.bytes.data()));
  return {};
}

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) len = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int n = 0; n < len; ++n) {
    out += kHex[digest[n] >> 4];
    out += kHex[digest[n] & 15];
  }
  return out;
}

std::optional<std::uint8_t> parse_mask(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

class SaveCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "robot_info"; }
  std::string message(int code) const override {
    switch (static_cast<SaveErrc>(code)) {
      case SaveErrc::InvalidData:
        return "invalid data";
      case SaveErrc::SeparatorInField:
        return "invalid data: a field holds the separator \"|\"";
    }
    return "unknown robot_info error";
  }
};

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Creates the identity directory with its parents; the directory itself ends with mode 0700, also when it
// existed with other bits.
std::expected<void, std::error_code> prepare_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_code());
    if (dir.has_parent_path()) (void)util::fs::sync_dir(dir.parent_path());
    return {};
  }
  if (errno != EEXIST) return std::unexpected(errno_code());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno_code());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_code());
  return {};
}

// The two files change together: a save stages the new pair beside the current one and then moves it in.
//   1. The sealed record is written to "<record>.new", the key to "<key>.new", each durably (temporary file,
//      fsync, rename, fsync of the directory). Once "<key>.new" exists the new pair is complete.
//   2. "<record>.new" is renamed over the record, the directory synced; then "<key>.new" over the key, synced.
// So "<key>.new" exists exactly while a complete new pair waits to be moved in, its record being "<record>.new"
// while that exists and the record file after; a "<record>.new" without "<key>.new" is an unfinished staging.
// Whatever moment a save stops at, the directory holds the old pair, or the new pair, or one of these states;
// recover() brings any of them to a plain pair and removes temporary files.
std::filesystem::path staged(const std::filesystem::path& dir, std::string_view name) {
  std::string staged_name(name);
  staged_name += kStagedSuffix;
  return dir / staged_name;
}

bool present(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::expected<void, std::error_code> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_code());
  return util::fs::sync_dir(to.parent_path());
}

// An exclusive advisory lock on the identity directory for the life of the object: saves and the recovery of
// loads in any process take turns. The lock goes with the process, however it ends.
class DirLock {
 public:
  explicit DirLock(const std::filesystem::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() < 0) {
      error_ = errno_code();
      return;
    }
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = errno_code();
      return;
    }
  }
  /// Empty when the lock is held.
  const std::error_code& error() const noexcept { return error_; }

 private:
  Fd fd_;
  std::error_code error_;
};

// Removes the temporary files of stopped writes ("<name>.tmp.*", "<name>.new.tmp.*"), as far as it can: one
// that cannot be removed is left for the next time, and stops nothing. Runs under the directory lock, after
// the staged pair has been dealt with.
void remove_temporaries(const std::filesystem::path& dir) {
  std::error_code ec;
  bool removed = false;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string_view kept : {kKeyFileName, kRecordFileName}) {
      const bool temporary = name.size() > kept.size() + 1 && name.starts_with(kept) && name[kept.size()] == '.' &&
                             name != staged(dir, kept).filename().string();
      if (temporary && ::unlink(it->path().c_str()) == 0) removed = true;
    }
  }
  if (removed) (void)util::fs::sync_dir(dir);
}

// Finishes a save that was stopped after its new pair was complete, drops one stopped before, and removes the
// temporary files of interrupted writes. Runs under the directory lock. Fails when the staged pair cannot be
// dealt with: nothing may be staged anew until it is.
std::expected<void, std::error_code> recover(const std::filesystem::path& dir) {
  const auto key_staged = staged(dir, kKeyFileName);
  const auto record_staged = staged(dir, kRecordFileName);
  if (present(key_staged)) {
    if (present(record_staged)) {
      if (auto ok = rename_synced(record_staged, dir / kRecordFileName); !ok) return ok;
    }
    if (auto ok = rename_synced(key_staged, dir / kKeyFileName); !ok) return ok;
  } else if (present(record_staged)) {
    if (::unlink(record_staged.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_code());
  }
  remove_temporaries(dir);
  return {};
}

}  // namespace

std::string_view display(IdentityError e) noexcept {
  switch (e) {
    case IdentityError::CantOpen:
      return "can't open robot_info file";
    case IdentityError::CantRead:
      return "can't read robot_info file";
    case IdentityError::InvalidBoxModel:
      return "invalid box model";
    case IdentityError::InitFail:
      return "secretbox init fail";
    case IdentityError::KeyCreateFail:
      return "secretbox key create fail";
    case IdentityError::NonceCreateFail:
      return "secretbox nonce create fail";
    case IdentityError::DecryptFail:
      return "decrypt fail";
    case IdentityError::NotUtf8:
      return "isn't utf8.";
  }
  return "unknown robot_info error";
}

const std::error_category& save_category() noexcept {
  static const SaveCategory category;
  return category;
}

std::error_code make_error_code(SaveErrc e) noexcept { return {static_cast<int>(e), save_category()}; }

Settings::Settings() : nonce(kDefaultNonce), mask(kDefaultMask) {}

Settings Settings::from_env() {
  Settings s;
  if (const char* dir = std::getenv("ORVIK_IDENTITY_DIR"); dir != nullptr && *dir != '\0') s.dir = dir;
  if (const char* nonce = std::getenv("ORVIK_IDENTITY_NONCE"); nonce != nullptr && *nonce != '\0') s.nonce = nonce;
  if (const char* mask = std::getenv("ORVIK_IDENTITY_MASK"); mask != nullptr && *mask != '\0') {
    if (const auto m = parse_mask(mask)) {
      s.mask = *m;
    } else {
      util::log::warn(kLogTarget, "ORVIK_IDENTITY_MASK is not a number from 0 to 255; the built-in mask is used");
    }
  }
  return s;
}

std::filesystem::path Settings::directory() const { return util::paths::sys(dir); }

std::expected<std::string, IdentityError> encrypt(std::string_view data, std::string_view key, std::string_view nonce,
                                                  std::uint8_t mask) {
  KeyCopy k;
  if (auto ok = check_key_and_nonce(key, nonce, k); !ok) return std::unexpected(ok.error());
  std::string sealed(data.size() + crypto_secretbox_MACBYTES, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (crypto_secretbox_easy(out, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                            reinterpret_cast<const unsigned char*>(nonce.data()), k.bytes.data()) != 0)
    return std::unexpected(IdentityError::InitFail);
  for (char& c : sealed) c = static_cast<char>(static_cast<unsigned char>(c) ^ mask);
  return sealed;
}

std::expected<std::string, IdentityError> decrypt(std::string sealed, std::string_view key, std::string_view nonce,
                                                  std::uint8_t mask) {
  const WipeOnExit wipe(sealed);
  KeyCopy k;
  if (auto ok = check_key_and_nonce(key, nonce, k); !ok) return std::unexpected(ok.error());
  for (char& c : sealed) c = static_cast<char>(static_cast<unsigned char>(c) ^ mask);
  if (sealed.size() < crypto_secretbox_MACBYTES) return std::unexpected(IdentityError::DecryptFail);
  std::string opened(sealed.size() - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(opened.data()),
                                 reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                                 reinterpret_cast<const unsigned char*>(nonce.data()), k.bytes.data()) != 0)
    return std::unexpected(IdentityError::DecryptFail);
  return opened;
}

std::string plain_record(const RobotInfo& info) {
  std::string text;
  text.reserve(info.name().size() + info.mac().size() + info.box_sn().size() + info.arm_sn().size() + 24);
  text += info.name();
  text += '|';
  text += parsers::arm_model_text(info.arm_model());
  text += '|';
  text += info.mac();
  text += '|';
  text += info.box_sn();
  text += '|';
  text += info.arm_sn();
  text += '|';
  text += parsers::box_model_text(info.box_model());
  return text;
}

std::expected<std::string, IdentityError> encrypt_data(const RobotInfo& info, std::string_view key,
                                                       const Settings& settings) {
  if (!sodium_ready()) return std::unexpected(IdentityError::InitFail);
  std::string plain = plain_record(info);
  const WipeOnExit wipe(plain);
  return encrypt(plain, key, settings.nonce, settings.mask);
}

std::expected<void, IdentityError> decrypt_data_and_set(RobotInfo& info, std::string sealed, std::string_view key,
                                                        const Settings& settings) {
  auto opened = decrypt(std::move(sealed), key, settings.nonce, settings.mask);
  if (!opened) return std::unexpected(opened.error());
  const WipeOnExit wipe(*opened);
  if (!text::is_utf8(*opened)) return std::unexpected(IdentityError::NotUtf8);
  std::array<std::string_view, 6> parts{};
  std::string_view rest = *opened;
  for (std::size_t n = 0; n < parts.size(); ++n) {
    const std::size_t bar = rest.find('|');
    parts[n] = rest.substr(0, bar);
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  info.set_name(std::string(parts[0]));
  info.set_arm_model(parsers::arm_model_from_text(parts[1]));
  info.set_mac(std::string(parts[2]));
  info.set_box_sn(std::string(parts[3]));
  info.set_arm_sn(std::string(parts[4]));
  info.set_box_model(parsers::box_model_from_text(parts[5]));
  return {};
}

std::expected<void, IdentityError> load(RobotInfo& info, const Settings& settings) {
  const auto dir = settings.directory();
  auto result = [&]() -> std::expected<void, IdentityError> {
    // Tidying after an interrupted save needs write access; without it (or without the lock) the pair is
    // still found as recover() would leave it.
    const DirLock lock(dir);
    if (!lock.error()) (void)recover(dir);
    const bool pending = present(staged(dir, kKeyFileName));
    const auto key_path = pending ? staged(dir, kKeyFileName) : dir / kKeyFileName;
    const auto record_path =
        pending && present(staged(dir, kRecordFileName)) ? staged(dir, kRecordFileName) : dir / kRecordFileName;
    const Fd key_fd(::open(key_path.c_str(), O_RDONLY | O_CLOEXEC));
    const Fd record_fd(::open(record_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (key_fd.get() < 0 || record_fd.get() < 0) return std::unexpected(IdentityError::CantOpen);
    std::string key_text;
    std::string sealed;
    const bool read_ok = read_all(key_fd.get(), key_text) && read_all(record_fd.get(), sealed);
    const WipeOnExit wipe(key_text);
    if (!read_ok || !text::is_utf8(key_text)) return std::unexpected(IdentityError::CantRead);
    return decrypt_data_and_set(info, std::move(sealed), text::trim(key_text), settings);
  }();
  if (info.box_model() == orvik::system::QZ7) {
    info.set_box_model(orvik::system::QV7);
    return std::unexpected(IdentityError::InvalidBoxModel);
  }
  return result;
}

RobotInfo create(const Settings& settings) {
  RobotInfo info;
  if (auto ok = load(info, settings); !ok)
    util::log::info(kLogTarget, "failed to load robot_info: {}", display(ok.error()));
  return info;
}

std::expected<void, std::error_code> save(const RobotInfo& info, std::string_view key, const Settings& settings) {
  for (const std::string* field : {&info.name(), &info.mac(), &info.box_sn(), &info.arm_sn()})
    if (field->find('|') != std::string::npos) return std::unexpected(make_error_code(SaveErrc::SeparatorInField));
  auto sealed = encrypt_data(info, key, settings);
  if (!sealed) return std::unexpected(make_error_code(SaveErrc::InvalidData));
  const auto dir = settings.directory();
  if (auto ok = prepare_directory(dir); !ok) return ok;
  const DirLock lock(dir);
  if (lock.error()) return std::unexpected(lock.error());
  if (auto ok = recover(dir); !ok) return ok;
  const auto key_staged = staged(dir, kKeyFileName);
  const auto record_staged = staged(dir, kRecordFileName);
  if (auto ok = util::fs::write_file_atomic(record_staged, *sealed, 0600); !ok) return ok;
  if (auto ok = util::fs::write_file_atomic(key_staged, key, 0600); !ok) {
    // The write may have failed after its rename (syncing the directory): a key staged then is whole, and with
    // the staged record it still forms the new pair. Drop the record only once the key is surely gone.
    if (::unlink(key_staged.c_str()) == 0 || errno == ENOENT) ::unlink(record_staged.c_str());
    return ok;
  }
  // The new pair is complete: from here on a stop leaves it to be moved in by the next load or save.
  if (auto ok = rename_synced(record_staged, dir / kRecordFileName); !ok) return ok;
  return rename_synced(key_staged, dir / kKeyFileName);
}

std::string generate_cup(const RobotInfo& info, const HardwareInfo& hardware) {
  std::string text = info.box_sn();
  text += '|';
  text += info.arm_sn();
  text += '|';
  if (hardware.has_led()) text += hardware.led().sn();
  text += '|';
  if (hardware.has_flange()) text += hardware.flange().sn();
  text += '|';
  if (hardware.has_comboard()) text += hardware.comboard().sn();
  for (const auto& joint : hardware.joints()) {
    text += '|';
    text += joint.sn();
  }
  return md5_hex(md5_hex(text));
}

std::string get_old_model(const RobotInfo& info) {
  std::string model(parsers::box_model_text(info.box_model()));
  switch (static_cast<int>(info.arm_model())) {
    case 1:
      model += "-Q4";
      break;
    case 11:
      model += "-7W";
      break;
    case 51:
      model += "-X5R1";
      break;
    default:
      break;
  }
  return model;
}

}  // namespace proto::identity
