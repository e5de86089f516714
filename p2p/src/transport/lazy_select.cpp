/*
 * Wraps an outbound stream so that the multistream proposal travels with the first data and the
 * answer is read only when needed. The first read, non-empty write or close sends the proposal;
 * the first read or close also takes the answer off the stream before going on. Three flags shared
 * by the methods record how far this has come.
 */
#include "p2p/src/transport/lazy_select.h"

#include <algorithm>

#include "p2p/src/transport/multistream.h"

namespace qb::p2p {

namespace {

// Bytes of the first write that travel in the proposal's frame.
constexpr std::size_t kFirstWriteBytes = 16 * 1024;

}  // namespace

LazySelectStream::LazySelectStream(std::unique_ptr<MuxedStream> inner, std::string protocol)
    : inner_(std::move(inner)), protocol_(std::move(protocol)) {}

Task<io::IoResult<void>> LazySelectStream::send_proposal(ByteSpan first) {
  // Set before the write suspends, so an operation that starts meanwhile does not propose a second
  // time.
  proposed_ = true;
  // Header, proposal and first data go out as one buffer.
  Bytes out = encode_multistream_message(kMultistreamHeader);
  Bytes proposal = encode_multistream_message(protocol_);
  out.insert(out.end(), proposal.begin(), proposal.end());
  out.insert(out.end(), first.begin(), first.end());
  co_return co_await io::write_all(*inner_, out);
}

Task<io::IoResult<void>> LazySelectStream::read_answer() {
  answered_ = true;
  auto header = co_await read_multistream_message(*inner_);
  if (!header) co_return io::io_fail(io::ErrorKind::invalid_data, header.error().message);
  if (*header != kMultistreamHeader)
    co_return io::io_fail(io::ErrorKind::invalid_data, "unexpected multistream header: " + *header);
  auto answer = co_await read_multistream_message(*inner_);
  if (!answer) co_return io::io_fail(io::ErrorKind::invalid_data, answer.error().message);
  if (*answer == protocol_) co_return io::IoResult<void>{};
  if (*answer == "na") {
    // Remembered so that later reads and writes fail at once without touching the inner stream.
    refused_ = true;
    co_return io::io_fail(io::ErrorKind::invalid_data, "protocol negotiation failed");
  }
  co_return io::io_fail(io::ErrorKind::invalid_data, "unexpected multistream answer: " + *answer);
}

Task<io::IoResult<std::size_t>> LazySelectStream::read_some(std::span<std::uint8_t> buf) {
  // A read may come before any write; without a proposal the listener would have nothing to
  // answer.
  if (!proposed_)
    if (auto w = co_await send_proposal({}); !w) co_return std::unexpected(std::move(w.error()));
  if (refused_) co_return io::io_fail(io::ErrorKind::invalid_data, "protocol negotiation failed");
  if (!answered_)
    if (auto a = co_await read_answer(); !a) co_return std::unexpected(std::move(a.error()));
  co_return co_await inner_->read_some(buf);
}

Task<io::IoResult<std::size_t>> LazySelectStream::write_some(ByteSpan data) {
  if (refused_) co_return io::io_fail(io::ErrorKind::invalid_data, "protocol negotiation failed");
  // An empty write does not trigger the proposal, which stays free to carry the first real data.
  if (!proposed_ && !data.empty()) {
    const ByteSpan first = data.first(std::min(data.size(), kFirstWriteBytes));
    if (auto w = co_await send_proposal(first); !w) co_return std::unexpected(std::move(w.error()));
    // A short count is normal here: of 20,000 bytes, 16,384 go with the proposal and the caller
    // writes the other 3,616 in a further call.
    co_return first.size();
  }
  co_return co_await inner_->write_some(data);
}

Task<io::IoResult<void>> LazySelectStream::close_write() {
  // A stream closed without a write still has to name its protocol to the listener.
  if (!proposed_)
    if (auto w = co_await send_proposal({}); !w) co_return w;
  // The end of the request waits for the listener's agreement: a listener whose handler
  // starts late must not see the end of a stream before the handler is in place.
  if (!answered_)
    if (auto a = co_await read_answer(); !a) co_return a;
  co_return co_await inner_->close_write();
}

}  // namespace qb::p2p
