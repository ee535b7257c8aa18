#include "controller/net/can/frame.hpp"

namespace controller::net::can {

namespace {

template <class Data>
std::expected<Data, bits::Error> read_payload(bits::Reader& r, Address address) noexcept {
  using Joint = std::variant_alternative_t<0, Data>;
  using Led = std::variant_alternative_t<1, Data>;
  using Flange = std::variant_alternative_t<2, Data>;
  using Claw = std::variant_alternative_t<3, Data>;
  using Dial = std::variant_alternative_t<4, Data>;
  auto lift = [](auto v) -> std::expected<Data, bits::Error> {
    if (!v) return std::unexpected(v.error());
    return Data{*v};
  };
  switch (payload_kind(address)) {
    case PayloadKind::Joint: return lift(Joint::read(r));
    case PayloadKind::Led: return lift(Led::read(r));
    case PayloadKind::Flange: return lift(Flange::read(r));
    case PayloadKind::Claw: return lift(Claw::read(r));
    case PayloadKind::Dial: return lift(Dial::read(r));
    case PayloadKind::Unknown: break;
  }
  UnknownData u;
  u.address = address;
  if (auto b = r.read_bytes(u.data); !b) return std::unexpected(b.error());
  return Data{u};
}

template <class Data>
std::expected<void, bits::Error> write_payload(bits::Writer& w, const Data& data) noexcept {
  return std::visit(
      [&w](const auto& d) -> std::expected<void, bits::Error> {
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, UnknownData>) {
          return w.write_bytes(d.data);
        } else {
          return d.write(w);
        }
      },
      data);
}

template <class Data>
PayloadBytes degrade_payload(const Data& data) noexcept {
  PayloadBytes out{};
  bits::Writer w(out);
  (void)write_payload(w, data);  // 8 bytes always fit
  return out;
}

template <class Slot>
std::expected<Slot, bits::Error> read_slot(bits::Reader& r) noexcept {
  auto id = ExtId::read(r);
  if (!id) return std::unexpected(id.error());
  auto data = read_payload<decltype(Slot::data)>(r, id->address);
  if (!data) return std::unexpected(data.error());
  return Slot{*id, *data};
}

template <class Frame>
std::expected<Frame, bits::Error> read_frame(bits::Reader& r) noexcept {
  Frame f;
  for (auto& slot : f.can) {
    auto s = std::remove_reference_t<decltype(slot)>::read(r);
    if (!s) return std::unexpected(s.error());
    slot = *s;
  }
  return f;
}

template <class Frame>
std::expected<void, bits::Error> write_frame(bits::Writer& w, const Frame& f) noexcept {
  for (const auto& slot : f.can) {
    if (auto s = slot.write(w); !s) return s;
  }
  return {};
}

}  // namespace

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

std::expected<CanSend, bits::Error> CanSend::read(bits::Reader& r) noexcept { return read_slot<CanSend>(r); }
std::expected<void, bits::Error> CanSend::write(bits::Writer& w) const noexcept {
  if (auto s = extid.write(w); !s) return s;
  return write_payload(w, data);
}

std::expected<CanRecv, bits::Error> CanRecv::read(bits::Reader& r) noexcept { return read_slot<CanRecv>(r); }
std::expected<void, bits::Error> CanRecv::write(bits::Writer& w) const noexcept {
  if (auto s = extid.write(w); !s) return s;
  return write_payload(w, data);
}

std::expected<CanSendFrame, bits::Error> CanSendFrame::read(bits::Reader& r) noexcept {
  return read_frame<CanSendFrame>(r);
}
std::expected<void, bits::Error> CanSendFrame::write(bits::Writer& w) const noexcept { return write_frame(w, *this); }

std::expected<CanRecvFrame, bits::Error> CanRecvFrame::read(bits::Reader& r) noexcept {
  return read_frame<CanRecvFrame>(r);
}
std::expected<void, bits::Error> CanRecvFrame::write(bits::Writer& w) const noexcept { return write_frame(w, *this); }

void CanSendFrame::reset(std::size_t joint_count) noexcept {
  for (std::size_t i = 0; i < kJointSlots; ++i) {
    can[i].extid = ExtId{};
    if (i < joint_count) {
      can[i].extid.address = joint_address(i + 1);
      can[i].data = joint::JointSendData{};
    }
  }
  can[kJointSlots] = CanSend{};
}

}  // namespace controller::net::can
