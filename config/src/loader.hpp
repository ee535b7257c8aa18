#pragma once
// The layered configuration loader over one YAML file: values looked up by key path ("robot.gravity.x",
// "joints[2].dh.a") and read as a requested type. A lookup fails when the key is absent or its value cannot
// be read as that type; the error text says which.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvik_rc_config::detail {

class Loader {
 public:
  /// Loads a YAML file; when it cannot be read or is not valid YAML, why: the system's reason ("No such file or
  /// directory", "Permission denied", "Is a directory") or "not valid YAML: " and the parser's words.
  static std::expected<Loader, std::string> load(const std::filesystem::path& path);
  ~Loader();
  Loader(Loader&&) noexcept;
  Loader& operator=(Loader&&) noexcept;

  std::expected<bool, std::string> get_bool(std::string_view key) const;
  std::expected<std::int64_t, std::string> get_i64(std::string_view key) const;
  std::expected<std::uint64_t, std::string> get_u64(std::string_view key) const;
  std::expected<std::uint8_t, std::string> get_u8(std::string_view key) const;
  /// Finite numbers only.
  std::expected<double, std::string> get_f64(std::string_view key) const;
  std::expected<std::string, std::string> get_string(std::string_view key) const;
  /// The number of elements of a list.
  std::expected<std::size_t, std::string> get_list_len(std::string_view key) const;

 private:
  struct Impl;
  explicit Loader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik_rc_config::detail
