// A simulated USB video device described by fuzz input (see fuzz_input.h):
// what the UVC host layer learns from a device (descriptors, probe and
// commit answers, unit replies, status packets), read and written in one
// place for the targets and the seed generator.
//
// Layout: vid u16, pid u16, interface count u8 (at most 4); per interface an
// alternate-setting count u8 (at most 6); per setting class u8, subclass u8,
// class-specific descriptors (blob), endpoint count u8 (at most 4); per
// endpoint address u8, attributes u8, wMaxPacketSize u16, extra (blob). Then
// the answers to every GET control request, taken in turn (blob; empty:
// zeros), and up to 4 status packets (count u8, blobs).
#pragma once

#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "uvcdev/uvcdev_sim.h"

namespace kvfuzz {

constexpr int kMaxInterfaces = 4;
constexpr int kMaxAltSettings = 6;
constexpr int kMaxEndpoints = 4;
constexpr int kMaxStatusPackets = 4;

struct FuzzDevice {
  std::shared_ptr<uvcsim::Device> device = std::make_shared<uvcsim::Device>();
  std::vector<uint8_t> answers;  // the bytes of every GET answer, one after the other
};

inline FuzzDevice read_device(Reader& in) {
  FuzzDevice f;
  uvcsim::Device& d = *f.device;
  d.vid = in.u16();
  d.pid = in.u16();
  const int interfaces = in.u8() % (kMaxInterfaces + 1);
  for (int i = 0; i < interfaces; ++i) {
    uvcsim::Interface iface;
    const int alts = in.u8() % (kMaxAltSettings + 1);
    for (int a = 0; a < alts; ++a) {
      uvcsim::AltSetting alt;
      alt.cls = in.u8();
      alt.subcls = in.u8();
      alt.extra = in.blob();
      const int endpoints = in.u8() % (kMaxEndpoints + 1);
      for (int e = 0; e < endpoints; ++e) {
        uvcsim::Endpoint ep;
        ep.address = in.u8();
        ep.attributes = in.u8();
        ep.max_packet_size = in.u16();
        ep.extra = in.blob();
        alt.endpoints.push_back(ep);
      }
      iface.alts.push_back(alt);
    }
    d.interfaces.push_back(iface);
  }
  f.answers = in.blob();
  const int packets = in.u8() % (kMaxStatusPackets + 1);
  for (int p = 0; p < packets; ++p) d.status_packets.push_back(in.blob());
  return f;
}

inline void write_device(Writer& out, const uvcsim::Device& d, const std::vector<uint8_t>& answers) {
  out.u16(d.vid).u16(d.pid).u8(static_cast<uint8_t>(d.interfaces.size()));
  for (const uvcsim::Interface& iface : d.interfaces) {
    out.u8(static_cast<uint8_t>(iface.alts.size()));
    for (const uvcsim::AltSetting& alt : iface.alts) {
      out.u8(alt.cls).u8(alt.subcls).blob(alt.extra).u8(static_cast<uint8_t>(alt.endpoints.size()));
      for (const uvcsim::Endpoint& ep : alt.endpoints) {
        out.u8(ep.address).u8(ep.attributes).u16(ep.max_packet_size).blob(ep.extra);
      }
    }
  }
  out.blob(answers);
  out.u8(static_cast<uint8_t>(d.status_packets.size()));
  for (const auto& p : d.status_packets) out.blob(p);
}

// The answer a device gives to probe and commit GETs: a 34-byte control.
inline std::vector<uint8_t> stream_control_answer(uint8_t format, uint8_t frame, uint32_t interval,
                                                  uint32_t max_frame, uint32_t max_payload,
                                                  uint32_t clock) {
  Writer w;
  w.u16(1).u8(format).u8(frame).u32(interval);
  for (int i = 0; i < 5; ++i) w.u16(0);
  w.u32(max_frame).u32(max_payload).u32(clock).u8(0).u8(0).u8(0).u8(0);
  return w.bytes;
}

}  // namespace kvfuzz
