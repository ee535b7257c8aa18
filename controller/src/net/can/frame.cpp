/*
 * Reads and writes CAN slots as a 32-bit id followed by a 64-bit payload word, so one slot takes
 * 96 bits. On reading, the address in the id picks the payload type; on writing, the alternative
 * held by the variant decides how the word is made. Send and receive types share the same
 * templates, and the frame versions run the slot versions over the array in index order. The first
 * bit error stops the work and goes back to the caller.
 */
#include "controller/net/can/frame.hpp"

namespace controller::net::can {

namespace {

// The payload kind the address selects, from the payload's 64-bit word.
template <class Data>
void set_payload(Data& out, Address address, std::uint64_t w) noexcept {
  // The emplace index is a position in the variant, not the value of PayloadKind, so CanSendData
  // and CanRecvData must both keep the order joint, LED, flange, claw, dial, unknown.
  switch (payload_kind(address)) {
    case PayloadKind::Joint: out.template emplace<0>(std::variant_alternative_t<0, Data>::from_word(w)); return;
    case PayloadKind::Led: out.template emplace<1>(std::variant_alternative_t<1, Data>::from_word(w)); return;
    case PayloadKind::Flange: out.template emplace<2>(std::variant_alternative_t<2, Data>::from_word(w)); return;
    case PayloadKind::Claw: out.template emplace<3>(std::variant_alternative_t<3, Data>::from_word(w)); return;
    case PayloadKind::Dial: out.template emplace<4>(std::variant_alternative_t<4, Data>::from_word(w)); return;
    case PayloadKind::Unknown: break;
  }
  // An address without a typed layout is no error: its bytes are kept raw, together with the
  // address.
  out.template emplace<5>(UnknownData{address, bytes_of(w)});
}

template <class Data>
std::uint64_t payload_word(const Data& data) noexcept {
  return std::visit(
      [](const auto& d) -> std::uint64_t {
        // UnknownData holds plain bytes and has no to_word, so the choice must be made at compile
        // time.
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, UnknownData>) {
          return word_of(d.data);
        } else {
          return d.to_word();
        }
      },
      data);
}

template <class Data>
std::expected<void, bits::Error> write_payload(bits::Writer& w, const Data& data) noexcept {
  return w.write(payload_word(data), 64);
}

template <class Data>
PayloadBytes degrade_payload(const Data& data) noexcept {
  return bytes_of(payload_word(data));
}

template <class Slot>
std::expected<void, bits::Error> read_slot(bits::Reader& r, Slot& out) noexcept {
  auto id = ExtId::read(r);
  if (!id) return std::unexpected(id.error());
  // The id is stored before the payload is read, so a failure in the payload leaves the new id
  // beside the old data.
  out.extid = *id;
  auto w = r.read(64);
  if (!w) return std::unexpected(w.error());
  set_payload(out.data, id->address, *w);
  return {};
}

template <class Frame>
std::expected<void, bits::Error> read_frame(bits::Reader& r, Frame& out) noexcept {
  for (auto& slot : out.can) {
    // Slots read before the failing one keep their new values; the caller must not use the frame
    // after an error.
    if (auto s = read_slot(r, slot); !s) return s;
  }
  return {};
}

template <class T>
std::expected<T, bits::Error> read_value(bits::Reader& r) noexcept {
  T out;
  // Works on a local value, so a failed read hands out the error and no half-filled object.
  if (auto s = T::read_into(r, out); !s) return std::unexpected(s.error());
  return out;
}

template <class Frame>
std::expected<void, bits::Error> write_frame(bits::Writer& w, const Frame& f) noexcept {
  for (const auto& slot : f.can) {
    if (auto s = slot.write(w); !s) return s;
  }
  return {};
}

}  // namespace

// Decides how set_payload decodes a slot; a new typed address needs a case here, or its payload
// stays raw.
PayloadKind payload_kind(Address a) noexcept {
  switch (a) {
    case Address::Joint1:
    case Address::Joint2:
    case Address::Joint3:
    case Address::Joint4:
    case Address::Joint5:
    case Address::Joint6: return PayloadKind::Joint;
    case Address::Flange: return PayloadKind::Flange;
    case Address::Claw: return PayloadKind::Claw;
    case Address::Led: return PayloadKind::Led;
    case Address::Dial: return PayloadKind::Dial;
    default: return PayloadKind::Unknown;
  }
}

PayloadBytes degrade(const CanSendData& data) noexcept { return degrade_payload(data); }
PayloadBytes degrade(const CanRecvData& data) noexcept { return degrade_payload(data); }

std::expected<CanSend, bits::Error> CanSend::read(bits::Reader& r) noexcept { return read_value<CanSend>(r); }
std::expected<void, bits::Error> CanSend::read_into(bits::Reader& r, CanSend& out) noexcept {
  return read_slot(r, out);
}
std::expected<void, bits::Error> CanSend::write(bits::Writer& w) const noexcept {
  if (auto s = extid.write(w); !s) return s;
  // The payload is written as held, without comparing it to the address. If the two disagree,
  // read_slot will decode the word as another type.
  return write_payload(w, data);
}

std::expected<CanRecv, bits::Error> CanRecv::read(bits::Reader& r) noexcept { return read_value<CanRecv>(r); }
std::expected<void, bits::Error> CanRecv::read_into(bits::Reader& r, CanRecv& out) noexcept {
  return read_slot(r, out);
}
std::expected<void, bits::Error> CanRecv::write(bits::Writer& w) const noexcept {
  if (auto s = extid.write(w); !s) return s;
  return write_payload(w, data);
}

std::expected<CanSendFrame, bits::Error> CanSendFrame::read(bits::Reader& r) noexcept {
  return read_value<CanSendFrame>(r);
}
std::expected<void, bits::Error> CanSendFrame::read_into(bits::Reader& r, CanSendFrame& out) noexcept {
  return read_frame(r, out);
}
std::expected<void, bits::Error> CanSendFrame::write(bits::Writer& w) const noexcept { return write_frame(w, *this); }

std::expected<CanRecvFrame, bits::Error> CanRecvFrame::read(bits::Reader& r) noexcept {
  return read_value<CanRecvFrame>(r);
}
std::expected<void, bits::Error> CanRecvFrame::read_into(bits::Reader& r, CanRecvFrame& out) noexcept {
  return read_frame(r, out);
}
std::expected<void, bits::Error> CanRecvFrame::write(bits::Writer& w) const noexcept { return write_frame(w, *this); }

// Slots count from 0 but joints from 1, so can[0] gets joint_address(1). A joint_count above
// kJointSlots has no further effect, as the loop ends there.
void CanSendFrame::reset(std::size_t joint_count) noexcept {
  for (std::size_t i = 0; i < kJointSlots; ++i) {
    can[i].extid = ExtId{};
    if (i < joint_count) {
      can[i].extid.address = joint_address(i + 1);
      can[i].data = joint::JointSendData{};
    }
  }
  // The slot after the joints is replaced as a whole, id and data.
  can[kJointSlots] = CanSend{};
}

}  // namespace controller::net::can
