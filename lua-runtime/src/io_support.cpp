/*
 * Turns loose input into values the device libraries can use. Claw value names and numeric
 * settings fall back to a default when they are not recognised, while address text that does not
 * parse gives an empty optional. Error texts take one of two ways, depending on whether io_error()
 * finds input/output details in the error: with them the text comes from those details, without
 * them from the error's own form. No state is kept between calls.
 */
#include "io_support.hpp"

#include <arpa/inet.h>

#include <array>
#include <cmath>
#include <cstring>

#include "util/process.hpp"

namespace lua::exec::io {

using orvik::cmp::Relation;

orvik::claw::Address claw_address(std::string_view name) noexcept {
  // Only the letters of `name` are lowered, so `word` has to be given in lower case. "Force"
  // matches "force"; "force " does not, since the lengths 6 and 5 differ.
  const auto is = [name](std::string_view word) {
    if (name.size() != word.size()) return false;
    for (std::size_t k = 0; k < name.size(); ++k) {
      char c = name[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[k]) return false;
    }
    return true;
  };
  if (is("force")) return orvik::claw::FORCE;
  if (is("weight")) return orvik::claw::WEIGHT;
  return orvik::claw::AMPLITUDE;
}

std::int32_t voice_kind(std::int32_t v) noexcept { return v >= 0 && v <= 15 ? v : 0; }
std::int32_t voice_volume(std::int32_t v) noexcept { return v >= 0 && v <= 3 ? v : 0; }
std::int32_t fan_mode(std::int32_t v) noexcept { return v == 1 || v == 2 ? v : 0; }

std::optional<boost::asio::ip::address> parse_ip(std::string_view text) noexcept {
  // inet_pton takes the whole text and neither a port nor a zone; a NUL inside would cut the text short.
  if (text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  // One byte more than the longest text let through, and zero-filled, so even 64 characters are
  // followed by the NUL that inet_pton needs.
  std::array<char, 65> c{};
  std::memcpy(c.data(), text.data(), text.size());
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, c.data(), bytes.data()) == 1) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes.data(), b.size());
    return boost::asio::ip::address(boost::asio::ip::address_v4(b));
  }
  // Tried once the text has failed as IPv4. Both forms share the 16-byte buffer: IPv4 fills its
  // first 4 bytes, IPv6 all 16.
  if (::inet_pton(AF_INET6, c.data(), bytes.data()) == 1) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes.data(), b.size());
    return boost::asio::ip::address(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

namespace {

std::string_view kind_text(controller::cmd::state::IoKind k) noexcept {
  using controller::cmd::state::IoKind;
  switch (k) {
    case IoKind::NotFound: return "entity not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::ConnectionRefused: return "connection refused";
    case IoKind::ConnectionReset: return "connection reset";
    case IoKind::ConnectionAborted: return "connection aborted";
    case IoKind::NotConnected: return "not connected";
    case IoKind::AddrInUse: return "address in use";
    case IoKind::AddrNotAvailable: return "address not available";
    case IoKind::BrokenPipe: return "broken pipe";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::WouldBlock: return "operation would block";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::TimedOut: return "timed out";
    case IoKind::WriteZero: return "write zero";
    case IoKind::Interrupted: return "operation interrupted";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::OutOfMemory: return "out of memory";
    case IoKind::Other: return "other error";
  }
  return "other error";
}

}  // namespace

std::string io_text(const velmar::Error& e) {
  const auto* io = e.io_error();
  if (io == nullptr) return e.display();
  // An OS code wins over the kind, whose fixed text serves errors that carry no code.
  if (io->os_code) return util::process::os_error_text(*io->os_code);
  return std::string(kind_text(io->kind));
}

std::string io_debug(const velmar::Error& e) {
  const auto* io = e.io_error();
  return io != nullptr ? io->debug() : e.debug();
}

}  // namespace lua::exec::io
