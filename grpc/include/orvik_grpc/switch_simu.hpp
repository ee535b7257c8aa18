#pragma once
// The simulation switch: "/data/override/rc/simu.json" (under the data root) asks the next start for
// simulation-only mode and holds the joint positions the simulated arm starts at. Written by the private
// service's SwitchSimulate, read once by start-up.
//   {"simu":true,"pose":[0.0,1.5,-1.25]}
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik_grpc::switch_simu {

/// Where the switch lives (an absolute system path, prefixed with the data root when used).
inline constexpr std::string_view kPath = "/data/override/rc/simu.json";
/// The largest switch file load reads; a bigger one counts as unreadable.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;

struct SwitchSimu {
  bool simu = false;
  std::vector<double> pose;  ///< rad, joint 1 first; may be empty

  /// The file's text: {"simu":<bool>,"pose":[...]} without blanks or final newline; numbers in shortest
  /// round-trip form, a value that is not finite as 0.0 (so the file always reads back).
  std::string to_json() const;
  /// The object form (members in any order, each once, others skipped) or the array form [bool, [numbers]],
  /// blanks around; nothing else. None when refused.
  static std::optional<SwitchSimu> parse(std::string_view text);

  /// Writes the file atomically (temporary file, sync, rename). Reports nothing. Thread: any; blocking.
  void save() const;
  /// The file's switch; the default (false, no pose) when it is missing, not a regular file, larger than
  /// kMaxFileBytes, not UTF-8 or refused. Thread: any; blocking.
  static SwitchSimu load();

  bool operator==(const SwitchSimu&) const = default;
};

}  // namespace orvik_grpc::switch_simu
