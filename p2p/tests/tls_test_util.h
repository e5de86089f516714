// Certificates made by GnuTLS's own certtool, outside our generator: well-formed ones to
// show that foreign certificates are accepted, and forged ones that must be refused.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "p2p/src/core/peer_id.h"
#include "p2p/src/tls/certificate.h"

namespace qb::p2p::testing {

// A scratch folder removed when the value goes.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("qb-tls-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, ByteSpan data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs a command quietly; true when it exits 0.
inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

struct ForgeOptions {
  // Whose public key the extension carries, and who signs the certificate key with it.
  const Keypair* claimed = nullptr;
  const Keypair* signer = nullptr;
  bool with_extension = true;
  bool unknown_critical = false;
  std::string activation = "2020-01-01 00:00:00";
  std::string expiration = "2090-01-01 00:00:00";
  bool critical_extension = false;
};

// A certificate on a fresh ECDSA key, self-signed by certtool with a template.
inline tls::Certificate certtool_certificate(const ForgeOptions& o) {
  TempDir dir;
  auto q = [&](const char* name) { return "'" + (dir / name).string() + "'"; };
  EXPECT_TRUE(sh("certtool --generate-privkey --key-type ecdsa --curve secp256r1 --outfile " + q("k.pem")));
  EXPECT_TRUE(sh("certtool -k --infile " + q("k.pem") + " --outder --outfile " + q("k.der")));
  EXPECT_TRUE(
      sh("certtool --load-privkey " + q("k.pem") + " --pubkey-info --outder --outfile " + q("spki.der")));
  Bytes spki = read_file(dir / "spki.der");
  std::string tmpl =
      "serial = 7\nactivation_date = \"" + o.activation + "\"\nexpiration_date = \"" + o.expiration + "\"\n";
  if (o.with_extension) {
    Bytes sig = o.signer->sign(tls::signed_key_message(spki));
    Bytes ext = tls::encode_signed_key(o.claimed->public_key().to_protobuf(), sig);
    tmpl += o.critical_extension ? "add_critical_extension" : "add_extension";
    tmpl += " = \"" + std::string(tls::kExtensionOid) + " 0x" + hex_encode(ext) + "\"\n";
  }
  if (o.unknown_critical) tmpl += "add_critical_extension = \"1.2.3.4.5 0x0500\"\n";
  write_file(dir / "t.cfg", as_bytes(tmpl));
  EXPECT_TRUE(sh("certtool --generate-self-signed --load-privkey " + q("k.pem") + " --template " +
                 q("t.cfg") + " --outder --outfile " + q("c.der")));
  return tls::Certificate{read_file(dir / "c.der"), read_file(dir / "k.der")};
}

}  // namespace qb::p2p::testing
