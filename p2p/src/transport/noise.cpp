/*
 * Runs the three-message Noise XX handshake over a raw byte stream, then wraps that stream in one
 * that encrypts and decrypts length-prefixed frames. CipherState seals data under a key and a
 * counter; SymmetricState drives it during the handshake while it gathers the transcript into a
 * hash and the shared secrets into a chaining key. Both ends must mix the same values in the same
 * order, or the next decryption fails. The signed payload ties the static key to an identity key,
 * which gives the PeerId. Last, the chaining key is split into one key per direction, and
 * NoiseStream takes both.
 */
#include "p2p/src/transport/noise.h"

#include <sodium.h>

#include <cstring>

#include "p2p/src/core/sodium.h"

namespace qb::p2p {
namespace {

using Key32 = std::array<std::uint8_t, 32>;
constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// make_payload and verify_payload both put this before the static key, so signer and verifier must
// agree on it to the byte.
constexpr std::string_view kSigPrefix = "noise-libp2p-static-key:";

// Reads exactly 32 bytes at `key` and writes 32 bytes to `out`.
void hmac(const std::uint8_t* key, ByteSpan data, std::uint8_t* out) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key, 32);
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  crypto_auth_hmacsha256_final(&st, out);
}

// HKDF with two outputs, as the Noise framework defines it.
std::pair<Key32, Key32> hkdf(const Key32& ck, ByteSpan ikm) {
  Key32 temp, out1, out2;
  hmac(ck.data(), ikm, temp.data());
  std::uint8_t one = 1;
  hmac(temp.data(), ByteSpan(&one, 1), out1.data());
  std::uint8_t buf[33];
  std::memcpy(buf, out1.data(), 32);
  // The second output chains on the first: its input is the 32 bytes of out1 followed by the byte
  // 2.
  buf[32] = 2;
  hmac(temp.data(), ByteSpan(buf, 33), out2.data());
  sodium_memzero(temp.data(), 32);
  return {out1, out2};
}

// A ChaCha20-Poly1305 key with its message counter. Both ends count one up per message, so
// messages must be opened in the order they were sealed. encrypt and decrypt pass data through
// while no key is set; encrypt_into and decrypt_in_place do not look at has_key, so their caller
// must have set one.
struct CipherState {
  Key32 k{};
  bool has_key = false;
  std::uint64_t n = 0;

  void nonce(std::uint8_t out[12]) const {
    std::memset(out, 0, 4);
    // Four zero bytes, then the counter in little-endian order: n = 258 gives 00 00 00 00 02 01 00
    // 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  Bytes encrypt(ByteSpan ad, ByteSpan plain) {
    if (!has_key) return Bytes(plain.begin(), plain.end());
    Bytes out(plain.size() + 16);
    encrypt_into(ad, plain, out.data());
    return out;
  }
  // Writes plain.size() + 16 bytes of ciphertext and tag to `out` (a key is set).
  void encrypt_into(ByteSpan ad, ByteSpan plain, std::uint8_t* out) {
    std::uint8_t iv[12];
    nonce(iv);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(), ad.size(),
                                              nullptr, iv, k.data());
    // A nonce must not repeat under one key, so the counter moves with every sealed message.
    ++n;
  }
  // Decrypts `cipher` over itself, leaving cipher.size() - 16 bytes of plaintext at its
  // start (a key is set); false on a bad tag.
  bool decrypt_in_place(std::span<std::uint8_t> cipher) {
    // Anything shorter than the tag cannot be valid, and the caller's len - 16 would wrap. Exactly
    // 16 bytes is a tag over empty plaintext and may pass.
    if (cipher.size() < 16) return false;
    std::uint8_t iv[12];
    nonce(iv);
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(cipher.data(), &len, nullptr, cipher.data(), cipher.size(),
                                                  nullptr, 0, iv, k.data()) != 0)
      return false;
    // Reached only when the tag was good; a failed frame leaves the counter where it was.
    ++n;
    return true;
  }
  // Decrypts in place into `out`; false on a bad tag.
  bool decrypt(ByteSpan ad, ByteSpan cipher, Bytes& out) {
    // The responder gets here with the rest of handshake message 1, which arrives before any key
    // is mixed.
    if (!has_key) {
      out.assign(cipher.begin(), cipher.end());
      return true;
    }
    if (cipher.size() < 16) return false;
    out.resize(cipher.size() - 16);
    std::uint8_t iv[12];
    nonce(iv);
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, cipher.data(), cipher.size(),
                                                  ad.data(), ad.size(), iv, k.data()) != 0)
      return false;
    ++n;
    return true;
  }
};

// Handshake state: `ck` absorbs the shared secrets and `h` the transcript. `h` is the associated
// data of each encrypted part, so a part opens only when both ends have seen the same bytes so
// far.
struct SymmetricState {
  Key32 ck{}, h{};
  CipherState cs;

  SymmetricState() {
    std::memcpy(h.data(), kProtocolName.data(), 32);  // the name is exactly 32 bytes
    ck = h;
    // Hashing nothing still changes `h`, to the SHA-256 of its own 32 bytes, so this step cannot
    // be dropped. `ck` was copied before it and keeps the plain name.
    mix_hash({});  // empty prologue
  }
  void mix_hash(ByteSpan data) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, h.data(), 32);
    crypto_hash_sha256_update(&st, data.data(), data.size());
    crypto_hash_sha256_final(&st, h.data());
  }
  // Turns a shared secret into the next chaining key and a new cipher key. The counter restarts
  // with the new key, as it does at the other end.
  void mix_key(ByteSpan ikm) {
    auto [a, b] = hkdf(ck, ikm);
    ck = a;
    cs.k = b;
    cs.has_key = true;
    cs.n = 0;
  }
  Bytes encrypt_and_hash(ByteSpan plain) {
    Bytes c = cs.encrypt(h, plain);
    // The ciphertext is hashed, not the plaintext, and only after `h` has served as associated
    // data. The receiver follows the same order.
    mix_hash(c);
    return c;
  }
  bool decrypt_and_hash(ByteSpan cipher, Bytes& out) {
    // Decryption comes first because the sender made the tag with `h` as it stood before this
    // ciphertext. On failure the transcript stays unchanged.
    if (!cs.decrypt(h, cipher, out)) return false;
    mix_hash(cipher);
    return true;
  }
};

// Frames of at most kNoiseMaxMessage bytes, each behind its 2-byte length. Received frames
// are decrypted where they arrived and read from there; written data is encrypted straight
// into the buffer that goes to the socket, one frame a write.
class NoiseStream final : public io::ByteStream {
 public:
  // `leftover` counts as the first bytes received, so next_frame parses it before it reads from
  // the inner stream.
  NoiseStream(std::unique_ptr<io::ByteStream> inner, CipherState send, CipherState recv, ByteSpan leftover)
      : inner_(std::move(inner)), send_(send), recv_(recv) {
    raw_end_ = std::min(leftover.size(), kRawSize);
    if (raw_end_ > 0) std::memcpy(raw_.get(), leftover.data(), raw_end_);
  }
  ~NoiseStream() override {
    // sodium_memzero is not optimised away, as a memset on a dying object may be.
    sodium_memzero(send_.k.data(), 32);
    sodium_memzero(recv_.k.data(), 32);
  }

  Task<io::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // A frame may hold only a tag and give no plaintext. The loop then fetches another, since
    // returning 0 would read as the end of the stream.
    while (plain_pos_ >= plain_end_) {
      if (eof_) co_return 0;
      auto r = co_await next_frame();
      if (!r) co_return std::unexpected(r.error());
    }
    std::size_t n = std::min(buf.size(), plain_end_ - plain_pos_);
    std::memcpy(buf.data(), raw_.get() + plain_pos_, n);
    plain_pos_ += n;
    co_return n;
  }

  // Each frame goes to the socket as soon as it is sealed, so that the peer decrypts it
  // while this end seals the next: with a muxer's window bounding what is in flight,
  // sealing two frames before the first write left each end idle while the other worked.
  Task<io::IoResult<std::size_t>> write_some(ByteSpan data) override {
    if (data.empty()) co_return 0;
    // Longer data is written in part: of 100000 bytes the first call sends 65519 and the caller
    // comes back with the other 34481. The sealed length is then at most 65535 and fits the
    // two-byte prefix.
    const std::size_t n = std::min(data.size(), kNoiseMaxPlaintext);
    const std::size_t len = n + 16;
    out_[0] = static_cast<std::uint8_t>(len >> 8);
    out_[1] = static_cast<std::uint8_t>(len);
    send_.encrypt_into({}, data.first(n), out_.get() + 2);
    // Sealing has already advanced the counter, so the frame must go out whole for the peer to
    // stay in step.
    auto r = co_await io::write_all(*inner_, ByteSpan(out_.get(), 2 + len));
    if (!r) co_return std::unexpected(r.error());
    co_return n;
  }

  Task<io::IoResult<void>> close_write() override { return inner_->close_write(); }

 private:
  static constexpr std::size_t kFrameSize = 2 + kNoiseMaxMessage;
  // Reads stop at kReadEnd unless they finish the frame under way, so that every frame
  // whose start was read also ends inside the buffer and is decrypted where it arrived.
  // Moving a cut frame to the front before each read copied most of a busy stream twice.
  static constexpr std::size_t kReadEnd = 2 * kFrameSize;
  // A frame takes at most 65537 bytes, so reads normally stop at 131074 of 196611. A frame whose
  // two length bytes were read by then starts at 131072 at the latest and ends by 196609.
  static constexpr std::size_t kRawSize = kReadEnd + kFrameSize;

  // Reads raw bytes until one whole frame is buffered, then decrypts it in place.
  Task<io::IoResult<void>> next_frame() {
    while (true) {
      std::size_t avail = raw_end_ - raw_pos_;
      std::size_t read_end = kReadEnd;
      bool stays = false;
      if (avail >= 2) {
        std::size_t len = (std::size_t{raw_[raw_pos_]} << 8) | raw_[raw_pos_ + 1];
        if (avail >= 2 + len) {
          if (!recv_.decrypt_in_place(std::span(raw_.get() + raw_pos_ + 2, len)))
            co_return io::io_fail(io::ErrorKind::invalid_data, "noise frame failed to decrypt");
          // The plaintext lies where the ciphertext was, without the tag. A frame with len 116 at
          // offset 0 leaves plaintext at [2, 102) and the next frame at 118.
          plain_pos_ = raw_pos_ + 2;
          plain_end_ = plain_pos_ + len - 16;
          raw_pos_ += 2 + len;
          co_return io::IoResult<void>{};
        }
        const std::size_t frame_end = raw_pos_ + 2 + len;
        stays = frame_end <= kRawSize;
        // Lets this read run past kReadEnd, but only to the end of the current frame: one starting
        // at 131000 with len 1000 may be read up to 132002.
        if (stays) read_end = std::max(read_end, frame_end);
      }
      // The start of a frame that would not end inside the buffer (or of a length) moves
      // to the front.
      if (raw_pos_ > 0 && (!stays || avail == 0)) {
        // read_some calls next_frame only once the old plaintext is used up, so it may be
        // overwritten. With nothing pending this merely rewinds the buffer, which leaves room for
        // the read below.
        std::memmove(raw_.get(), raw_.get() + raw_pos_, avail);
        raw_pos_ = 0;
        raw_end_ = avail;
        plain_pos_ = plain_end_ = 0;
        if (avail >= 2) read_end = std::max(kReadEnd, 2 + ((std::size_t{raw_[0]} << 8) | raw_[1]));
      }
      auto n = co_await inner_->read_some(std::span(raw_.get() + raw_end_, read_end - raw_end_));
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) {
        // A buffer with no pending bytes was rewound above, so a non-zero end means that part of a
        // frame had arrived. An end between frames is an ordinary end of stream.
        if (raw_end_ != 0)
          co_return io::io_fail(io::ErrorKind::unexpected_eof, "connection ended inside a noise frame");
        eof_ = true;
        co_return io::IoResult<void>{};
      }
      raw_end_ += *n;
    }
  }

  std::unique_ptr<io::ByteStream> inner_;
  // Each direction has its own key and counter, so a reader and a writer do not disturb each
  // other.
  CipherState send_, recv_;
  // Received bytes: a frame's plaintext at [plain_pos_, plain_end_), undecrypted bytes at
  // [raw_pos_, raw_end_).
  std::unique_ptr<std::uint8_t[]> raw_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRawSize);
  std::size_t raw_pos_ = 0, raw_end_ = 0, plain_pos_ = 0, plain_end_ = 0;
  std::unique_ptr<std::uint8_t[]> out_ = std::make_unique_for_overwrite<std::uint8_t[]>(kFrameSize);
  bool eof_ = false;
};

// Handshake framing: a two-byte big-endian length, then the message, which must not exceed the
// 65535 bytes the prefix can express.
Task<io::IoResult<void>> write_message(io::ByteStream& s, ByteSpan msg) {
  Bytes out{static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  co_return co_await io::write_all(s, out);
}

// Takes exactly one message off the stream. Transport frames that follow the last handshake
// message stay unread there, which is why NoiseStream gets no leftover.
Task<io::IoResult<Bytes>> read_message(io::ByteStream& s) {
  std::uint8_t head[2];
  auto r = co_await io::read_exact(s, head);
  if (!r) co_return std::unexpected(r.error());
  Bytes msg((std::size_t{head[0]} << 8) | head[1]);
  auto r2 = co_await io::read_exact(s, msg);
  if (!r2) co_return std::unexpected(r2.error());
  co_return msg;
}

bool dh(const Key32& secret, ByteSpan pub, Key32& out) {
  if (pub.size() != 32) return false;
  // libsodium reports failure when the result is all zeros, as low-order public keys produce; the
  // handshake then stops.
  return crypto_scalarmult(out.data(), secret.data(), pub.data()) == 0;
}

Bytes make_payload(const Keypair& identity, const Key32& static_pub) {
  Bytes msg = to_bytes(kSigPrefix);
  msg.insert(msg.end(), static_pub.begin(), static_pub.end());
  NoisePayload p;
  p.identity_key = identity.public_key().to_protobuf();
  p.identity_sig = identity.sign(msg);
  return encode_noise_payload(p);
}

// `remote_static` must be the key decrypted in this handshake, since the signature proves that the
// identity key vouches for it. The id is not compared with an expected peer here; it goes back to
// the caller.
Result<PeerId> verify_payload(ByteSpan payload, ByteSpan remote_static) {
  auto p = decode_noise_payload(payload);
  if (!p) return fail("invalid handshake payload: " + p.error().text());
  auto key = PublicKey::from_protobuf(p->identity_key);
  if (!key) return fail("invalid handshake payload: " + key.error().text());
  Bytes msg = to_bytes(kSigPrefix);
  msg.insert(msg.end(), remote_static.begin(), remote_static.end());
  if (!key->verify(msg, p->identity_sig)) return fail("invalid handshake signature");
  return PeerId::from_public_key(*key);
}

}  // namespace

proto::Decoded<NoisePayload> decode_noise_payload(ByteSpan data) {
  NoisePayload out;
  proto::Reader r(data);
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    // A repeated field 1 or 2 replaces the earlier value and a missing one stays empty. Unknown
    // fields are skipped.
    if (k->field == 1 || k->field == 2) {
      if (auto e = proto::expect_wire(*k, proto::WireType::length_delimited); !e)
        return std::unexpected(e.error());
      auto b = r.bytes();
      if (!b) return std::unexpected(b.error());
      (k->field == 1 ? out.identity_key : out.identity_sig) = std::move(*b);
    } else if (k->field == 4) {
      if (auto e = proto::expect_wire(*k, proto::WireType::length_delimited); !e)
        return std::unexpected(e.error());
      auto ext = r.length_delimited();
      if (!ext) return std::unexpected(ext.error());
      proto::Reader er(*ext);
      while (!er.done()) {
        auto ek = er.key();
        if (!ek) return std::unexpected(ek.error());
        // Unlike the outer fields, a field 2 of another wire type is skipped here rather than
        // refused.
        if (ek->field == 2 && ek->wire == proto::WireType::length_delimited) {
          auto s = er.string();
          if (!s) return std::unexpected(s.error());
          out.stream_muxers.push_back(std::move(*s));
        } else if (auto sk = er.skip(*ek); !sk) {
          return std::unexpected(sk.error());
        }
      }
    } else if (auto sk = r.skip(*k); !sk) {
      return std::unexpected(sk.error());
    }
  }
  return out;
}

Bytes encode_noise_payload(const NoisePayload& p) {
  Bytes out;
  proto::put_bytes_field(out, 1, p.identity_key);
  proto::put_bytes_field(out, 2, p.identity_sig);
  if (!p.stream_muxers.empty()) {
    // The nested message is built apart because its length has to be written before it.
    Bytes ext;
    for (const auto& m : p.stream_muxers) proto::put_string_field(ext, 2, m);
    proto::put_bytes_field(out, 4, ext);
  }
  return out;
}

// Takes ownership of `io`: on success it moves into the returned stream, on failure it is
// destroyed with the coroutine. The two branches mirror each other, so a change to the mixing
// order in one needs the same change in the other.
Task<Result<NoiseOutput>> noise_handshake(std::unique_ptr<io::ByteStream> io, const Keypair& identity,
                                          bool initiator) {
  ensure_sodium();
  SymmetricState ss;
  Key32 s_priv, s_pub, e_priv, e_pub, shared;
  // The static key is new for each connection; the lasting identity enters only through the
  // signature in the payload.
  randombytes_buf(s_priv.data(), 32);
  crypto_scalarmult_base(s_pub.data(), s_priv.data());
  randombytes_buf(e_priv.data(), 32);
  crypto_scalarmult_base(e_pub.data(), e_priv.data());
  Bytes payload = make_payload(identity, s_pub);
  Bytes re, rs, plain;
  auto io_err = [](const io::IoError& e) { return fail("noise handshake I/O error: " + e.message); };
  std::optional<PeerId> remote;

  if (initiator) {
    // -> e
    ss.mix_hash(e_pub);
    // Stands for the empty payload of message 1. The responder mixes the same when it runs
    // decrypt_and_hash on what follows the ephemeral key.
    ss.mix_hash({});
    if (auto w = co_await write_message(*io, e_pub); !w) co_return io_err(w.error());
    // <- e, ee, s, es
    auto m2 = co_await read_message(*io);
    if (!m2) co_return io_err(m2.error());
    // 32 bytes of ephemeral key and 48 of sealed static key (32 + 16 of tag); the sealed payload
    // starts at offset 80.
    if (m2->size() < 32 + 48) co_return fail("noise handshake message 2 too short");
    re.assign(m2->begin(), m2->begin() + 32);
    ss.mix_hash(re);
    if (!dh(e_priv, re, shared)) co_return fail("noise handshake: invalid ephemeral key");
    ss.mix_key(shared);
    if (!ss.decrypt_and_hash(ByteSpan(*m2).subspan(32, 48), rs))
      co_return fail("noise handshake: decryption failed");
    // The es secret: our ephemeral key with their static key. The responder gets the same value
    // from its static key and our ephemeral one.
    if (!dh(e_priv, rs, shared)) co_return fail("noise handshake: invalid static key");
    ss.mix_key(shared);
    if (!ss.decrypt_and_hash(ByteSpan(*m2).subspan(80), plain))
      co_return fail("noise handshake: decryption failed");
    // Checked before message 3 is built, so our identity is not sent to a peer whose signature
    // fails.
    auto id = verify_payload(plain, rs);
    if (!id) co_return std::unexpected(id.error());
    remote = *id;
    // -> s, se
    Bytes m3 = ss.encrypt_and_hash(s_pub);
    // The static key above was sealed under the es key; this se secret must be mixed in before the
    // payload is sealed.
    if (!dh(s_priv, re, shared)) co_return fail("noise handshake: invalid ephemeral key");
    ss.mix_key(shared);
    Bytes tail = ss.encrypt_and_hash(payload);
    m3.insert(m3.end(), tail.begin(), tail.end());
    if (auto w = co_await write_message(*io, m3); !w) co_return io_err(w.error());
  } else {
    // -> e
    auto m1 = co_await read_message(*io);
    if (!m1) co_return io_err(m1.error());
    if (m1->size() < 32) co_return fail("noise handshake message 1 too short");
    re.assign(m1->begin(), m1->begin() + 32);
    ss.mix_hash(re);
    // No key exists yet, so this passes any payload through unread, but it still enters the
    // transcript.
    if (!ss.decrypt_and_hash(ByteSpan(*m1).subspan(32), plain))
      co_return fail("noise handshake: decryption failed");
    // <- e, ee, s, es
    Bytes m2(e_pub.begin(), e_pub.end());
    ss.mix_hash(e_pub);
    if (!dh(e_priv, re, shared)) co_return fail("noise handshake: invalid ephemeral key");
    ss.mix_key(shared);
    Bytes enc_s = ss.encrypt_and_hash(s_pub);
    m2.insert(m2.end(), enc_s.begin(), enc_s.end());
    if (!dh(s_priv, re, shared)) co_return fail("noise handshake: invalid ephemeral key");
    ss.mix_key(shared);
    Bytes enc_p = ss.encrypt_and_hash(payload);
    m2.insert(m2.end(), enc_p.begin(), enc_p.end());
    if (auto w = co_await write_message(*io, m2); !w) co_return io_err(w.error());
    // -> s, se
    auto m3 = co_await read_message(*io);
    if (!m3) co_return io_err(m3.error());
    if (m3->size() < 48) co_return fail("noise handshake message 3 too short");
    if (!ss.decrypt_and_hash(ByteSpan(*m3).first(48), rs))
      co_return fail("noise handshake: decryption failed");
    if (!dh(e_priv, rs, shared)) co_return fail("noise handshake: invalid static key");
    ss.mix_key(shared);
    if (!ss.decrypt_and_hash(ByteSpan(*m3).subspan(48), plain))
      co_return fail("noise handshake: decryption failed");
    // The responder learns who is calling only here, after its own payload went out in message 2.
    auto id = verify_payload(plain, rs);
    if (!id) co_return std::unexpected(id.error());
    remote = *id;
  }
  // Both ends derive the same pair from the final chaining key. The initiator sends with k1 and
  // the responder with k2, hence the swapped arguments below.
  auto [k1, k2] = hkdf(ss.ck, {});
  CipherState c1{k1, true, 0}, c2{k2, true, 0};
  sodium_memzero(s_priv.data(), 32);
  sodium_memzero(e_priv.data(), 32);
  sodium_memzero(shared.data(), 32);
  auto stream = initiator ? std::make_unique<NoiseStream>(std::move(io), c1, c2, ByteSpan{})
                          : std::make_unique<NoiseStream>(std::move(io), c2, c1, ByteSpan{});
  co_return NoiseOutput{*remote, std::move(stream)};
}

}  // namespace qb::p2p
