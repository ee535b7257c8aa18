#pragma once
// The robot identity record (orvik.system.RobotInfo): written once at the factory, read at every start.
//
// It is kept in two files of one directory under the data root:
//   "NOckc4h7CjBB"  the key text, byte for byte (32 lowercase hexadecimal characters from generate_cup);
//   "nArrSnD5gKAH"  the record sealed with libsodium's secretbox (XSalsa20-Poly1305, combined form:
//                   authenticator then ciphertext) under that key and a fixed nonce, every byte then XORed
//                   with a one-byte mask.
// The plain record is six fields joined by "|": name, arm model code, mac, box serial, arm serial, box model
// code. The nonce, the mask and the directory are settings whose defaults are the values records were sealed
// with, so existing records stay readable. While a save is under way the new pair also exists as
// "<name>.new" (see save()).
// Neither the key, the nonce nor the opened record is ever logged.
//
// Thread: any; the functions share no state. load/save do blocking file I/O (never from a realtime thread);
// saves, in this process or another, take turns on a lock of the directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "orvik/system.pb.h"

namespace proto::identity {

using orvik::system::HardwareInfo;
using orvik::system::RobotInfo;

enum class IdentityError : std::uint8_t {
  CantOpen = 1,     ///< a file of the identity store is missing or cannot be opened
  CantRead,         ///< reading failed, or the key file is not UTF-8
  InvalidBoxModel,  ///< the record names box model QZ7 (10): loaded with box model 0 instead
  InitFail,         ///< the encryption library cannot be initialised
  KeyCreateFail,    ///< the key is not 32 bytes
  NonceCreateFail,  ///< the nonce is not 24 bytes
  DecryptFail,      ///< the sealed record is shorter than 16 bytes or does not verify
  NotUtf8,          ///< the opened record is not UTF-8 text
};
/// The fixed failure texts ("can't open robot_info file", "decrypt fail", ...).
std::string_view display(IdentityError e) noexcept;

/// Errors of save() besides the system's own I/O errors.
enum class SaveErrc {
  InvalidData = 1,     ///< the record could not be sealed (the sealing failure itself is not passed on)
  SeparatorInField,    ///< a text field holds "|", which would shift the later fields when read back
};
const std::error_category& save_category() noexcept;
std::error_code make_error_code(SaveErrc e) noexcept;

inline constexpr std::string_view kKeyFileName = "NOckc4h7CjBB";
inline constexpr std::string_view kRecordFileName = "nArrSnD5gKAH";
/// Appended to both names for the new pair of a save until it is moved in (see save()).
inline constexpr std::string_view kStagedSuffix = ".new";
/// The identity directory as written on the target; resolved under the data root.
inline constexpr std::string_view kDefaultDir = "/recovery/.identity";

/// Where the identity lives and how it is sealed.
struct Settings {
  /// The built-in values.
  Settings();
  std::string dir{kDefaultDir};  ///< absolute as on the target ("/recovery/..."), prefixed with the data root
  std::string nonce;             ///< must be 24 bytes to seal or open
  std::uint8_t mask;
  /// The built-in values, each replaced by its environment variable when set: ORVIK_IDENTITY_DIR,
  /// ORVIK_IDENTITY_NONCE (24 bytes), ORVIK_IDENTITY_MASK (a number 0..255, decimal or 0x-prefixed hexadecimal;
  /// another text keeps the built-in mask and logs a warning without the value).
  static Settings from_env();
  /// The directory under the data root.
  std::filesystem::path directory() const;
};

/// The record for start-up: the default record filled by load(); a failure is logged at Info on
/// "orvik_proto::system" as "failed to load robot_info: " and its text, and what load left is returned. Never fails.
RobotInfo create(const Settings& settings = Settings::from_env());

/// Reads and opens the record into `info`. Errors: CantOpen, CantRead, and those of decrypt_data_and_set. The
/// key text is trimmed of white space first. Whatever the outcome, a box model of 10 is then set to 0 and
/// reported as InvalidBoxModel. On failure the other fields keep what they held or what was read.
/// A save that was stopped part way is first finished (its new pair was complete) or dropped (it was not), and
/// temporary files are removed, under the directory lock; where that is not possible (no write access), the
/// pair is read as it would be left, so the result is the old record or the new one either way.
std::expected<void, IdentityError> load(RobotInfo& info, const Settings& settings = Settings::from_env());

/// Seals `info` under `key` and replaces the pair of files so that a stop at any moment (a kill, a power loss)
/// leaves the old pair or the new one for load(): the new record and key are first written durably beside the
/// current ones as "<name>.new", then renamed over them, record first, syncing the directory after each step.
/// The existence of the key's ".new" file marks a complete new pair that the next load or save moves in; a
/// record's ".new" file alone is an unfinished save that they drop. Saves (and the tidying of loads) take an
/// exclusive lock on the directory, so concurrent ones take turns. Files 0600; the directory is created with its
/// parents and ends with mode 0700.
/// Errors: SaveErrc::SeparatorInField or SaveErrc::InvalidData before any file is touched; otherwise the
/// failing system call's error. A failure before the key's ".new" file is complete leaves the old pair in force;
/// one after it leaves the new pair to be moved in.
std::expected<void, std::error_code> save(const RobotInfo& info, std::string_view key,
                                          const Settings& settings = Settings::from_env());

/// The plain record text: name|arm code|mac|box serial|arm serial|box code, without escaping.
std::string plain_record(const RobotInfo& info);

/// The sealed record bytes. Errors: InitFail, KeyCreateFail, NonceCreateFail.
std::expected<std::string, IdentityError> encrypt_data(const RobotInfo& info, std::string_view key,
                                                       const Settings& settings);

/// Opens `sealed` and sets the six fields from its parts (missing parts are empty, extra parts ignored).
/// Errors: those of decrypt(), and NotUtf8 (the record is then unchanged).
std::expected<void, IdentityError> decrypt_data_and_set(RobotInfo& info, std::string sealed, std::string_view key,
                                                        const Settings& settings);

/// The key text of a robot: MD5 in lowercase hexadecimal of the MD5 in lowercase hexadecimal of
/// "box_sn|arm_sn|led sn|flange sn|comboard sn" followed by "|joint sn" per joint in order (an absent board
/// gives empty text; extra_io takes no part).
std::string generate_cup(const RobotInfo& info, const HardwareInfo& hardware);

/// The combined model name: the box code ("QZ7" for box model 10, else "QV7") and the arm suffix ("-Q4" for 1,
/// "-7W" for 11, "-X5R1" for 51, none otherwise).
std::string get_old_model(const RobotInfo& info);

/// Secretbox sealing in the combined form, every byte XORed with `mask`. The working copy of the key is wiped.
/// Errors: InitFail, KeyCreateFail (key not 32 bytes), NonceCreateFail (nonce not 24 bytes).
std::expected<std::string, IdentityError> encrypt(std::string_view data, std::string_view key, std::string_view nonce,
                                                  std::uint8_t mask);

/// The inverse of encrypt. Errors: as encrypt, and DecryptFail (shorter than 16 bytes or not authentic).
/// `sealed` is consumed and wiped.
std::expected<std::string, IdentityError> decrypt(std::string sealed, std::string_view key, std::string_view nonce,
                                                  std::uint8_t mask);

}  // namespace proto::identity

template <>
struct std::is_error_code_enum<proto::identity::SaveErrc> : std::true_type {};
