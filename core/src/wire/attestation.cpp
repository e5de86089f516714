/*
 * Reads and writes attestations as a fixed sequence of fields with no tags, so the reader and
 * append_attestation must keep the same order. Limits are enforced on both sides: while reading,
 * by each counted read, and before writing, by check_attestation. The contents, including the
 * version, are passed through without being interpreted.
 */
#include "core/src/wire/attestation.h"

#include "core/src/wire/stream_fields.h"

namespace qb::core {

using io::ByteStream;
using io::IoResult;

Task<IoResult<Bytes>> read_length_prefixed_bytes(ByteStream& s, std::size_t max) {
  return wire::read_counted_bytes(s, max, "byte slice too long");
}

Task<IoResult<std::string>> read_length_prefixed_string(ByteStream& s, std::size_t max) {
  return wire::read_counted_string(s, max, "string too long");
}

// Besides the field contents a record takes 21 bytes: 1 for the version, 8 for the timestamp and
// three 4-byte counts. The first failed read ends the call, and the stream then stands partway
// through the record.
Task<IoResult<Attestation>> read_attestation(ByteStream& s) {
  Attestation a;
  auto version = co_await wire::read_u8(s);
  if (!version) co_return std::unexpected(std::move(version.error()));
  auto content_id = co_await read_length_prefixed_bytes(s, kAttestationContentIdMax);
  if (!content_id) co_return std::unexpected(std::move(content_id.error()));
  auto attester = co_await read_length_prefixed_bytes(s, kAttestationAttesterMax);
  if (!attester) co_return std::unexpected(std::move(attester.error()));
  auto timestamp = co_await wire::read_u64(s);
  if (!timestamp) co_return std::unexpected(std::move(timestamp.error()));
  auto signature = co_await read_length_prefixed_bytes(s, kAttestationSignatureMax);
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  a.version = *version;
  a.content_id = std::move(*content_id);
  a.attester = std::move(*attester);
  a.timestamp = *timestamp;
  a.signature = std::move(*signature);
  co_return a;
}

// The limits are inclusive: a content_id of 128 bytes passes and one of 129 fails.
std::optional<io::IoError> check_attestation(const Attestation& a) {
  if (a.content_id.size() > kAttestationContentIdMax) {
    return io::invalid_data_error("attestation content_id too long");
  }
  if (a.attester.size() > kAttestationAttesterMax)
    return io::invalid_data_error("attestation attester too long");
  if (a.signature.size() > kAttestationSignatureMax) {
    return io::invalid_data_error("attestation signature too long");
  }
  return std::nullopt;
}

// Does no limit checks itself, so callers run check_attestation first; otherwise the peer's reader
// could refuse the record.
void append_attestation(Bytes& out, const Attestation& a) {
  wire::FieldWriter w;
  w.u8(a.version);
  w.counted(a.content_id);
  w.counted(a.attester);
  w.u64(a.timestamp);
  w.counted(a.signature);
  w.append_to(out);
}

Task<IoResult<void>> write_attestation(ByteStream& s, const Attestation& a) {
  if (auto err = check_attestation(a)) co_return std::unexpected(std::move(*err));
  // The record is assembled in full and handed over in a single write_all call.
  Bytes buf;
  append_attestation(buf, a);
  co_return co_await io::write_all(s, buf);
}

}  // namespace qb::core
