// An outbound stream that proposes a single protocol id without waiting for the answer:
// the proposal goes out in front of the first bytes written, and the listener's answer is
// read in front of the first bytes read, or before the end of our side is sent. A request
// then costs no round trip of its own before it leaves. Lives on its
// muxer's strand, like the stream it wraps.
#pragma once

#include <memory>
#include <string>

#include "p2p/src/transport/muxer.h"

namespace qb::p2p {

class LazySelectStream final : public MuxedStream {
 public:
  LazySelectStream(std::unique_ptr<MuxedStream> inner, std::string protocol);

  Task<io::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<io::IoResult<std::size_t>> write_some(ByteSpan data) override;
  Task<io::IoResult<void>> close_write() override;
  void reset() override { inner_->reset(); }
  void set_ignore_for_keep_alive() override { inner_->set_ignore_for_keep_alive(); }

  // True once the listener answered that it does not speak the protocol.
  bool refused() const { return refused_; }

 private:
  Task<io::IoResult<void>> send_proposal(ByteSpan first);
  Task<io::IoResult<void>> read_answer();

  std::unique_ptr<MuxedStream> inner_;
  std::string protocol_;
  bool proposed_ = false;
  bool answered_ = false;
  bool refused_ = false;
};

}  // namespace qb::p2p
