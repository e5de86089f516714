// The identity, status, list and system commands on the real program, driven over its test
// bridge as the settings pages drive them: files checked byte for byte, settings with the
// sqlite3 shell, the version check against a fake hubra node on the port the test build
// trusts, folders opened through a fake xdg-open that records its arguments. Then identity
// replacements and a phrase export killed with SIGKILL at chosen points (the program is
// held inside an open of a FIFO laid where it writes its temporary file), each followed by
// a restart that must find one whole identity.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/testing/test_support.h"
#include "core/src/identity/identity.h"
#include "core/src/identity/mnemonic.h"
#include "core/src/identity/profile.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/main/build_settings.h"
#include "desktop/testing/http_fixture_server.h"
#include "desktop/testing/program_harness.h"

namespace qb::desktop::identity_program_test {
namespace {

namespace fs = std::filesystem;
namespace ph = program_harness;
using json = nlohmann::json;
using testing::FixtureResponse;
using testing::HttpFixtureServer;

// The hubra base the test build trusts (build_settings.cmake).
constexpr std::uint16_t kTrustedHubraPort = 47399;

// Sixteen bytes of one repeated value are 128 bits of entropy, which BIP-39 turns into twelve
// words. The same fill gives the same phrase each time, so a test can work out the expected phrase
// and peer without asking the program.
std::string phrase_of(std::uint8_t fill) {
  return core::bip39::mnemonic_from_entropy(Bytes(16, fill)).value();
}
// Derives the peer in the test process, so the program's answers are compared with a value it did
// not supply. The phrase has to be valid, since the result is unwrapped without a check.
PeerId peer_of_phrase(const std::string& phrase) {
  return core::keypair_from_mnemonic(phrase).value().peer_id();
}
// The mask drops the setuid, setgid and sticky bits, leaving nine permission bits to compare with
// values such as 0600.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }
// The last eight base58 characters, as they appear in the names of exported files. A shorter text
// would make the subtraction wrap and substr throw.
std::string suffix_of(const PeerId& peer) {
  const std::string t = peer.to_base58();
  return t.substr(t.size() - 8);
}

// Gives each test its own data directory, home and pair of fake hubra nodes, and runs the real
// program against them. SetUp prepares the files but launches nothing; a test calls start()
// itself, which leaves room to plant an identity first. After that, call() and refusal() go
// through the bridge while sql() and file() read what reached the disk. TearDown stops whatever is
// still running.
class IdentityProgramTest : public ::testing::Test {
 protected:
  // Stays the first member: the paths below are built from it, and destruction in reverse order
  // keeps the directory until the program and the servers are gone.
  qb::testing::TempDir tmp;
  fs::path dir = tmp / "node";
  fs::path home = tmp / "home";
  fs::path downloads = home / "Descargas";
  fs::path record = tmp / "xdg-open.args";
  // Bound to a fixed port because the build's trust names that port, so two fixtures cannot be
  // alive on one machine at the same time.
  HttpFixtureServer hubra{"127.0.0.1", nullptr, kTrustedHubraPort};
  HttpFixtureServer stranger;  // answers its health probe but is not trusted
  std::unique_ptr<ph::ProgramNode> program;
  // Declared after the program so that it is destroyed before it, the order stop() also follows.
  std::unique_ptr<ph::BridgeClient> bridge;
  std::vector<std::pair<std::string, bool>> outcomes;

  void SetUp() override {
    fs::create_directories(tmp / "bin");
    // The script writes its arguments to a side file and renames it into place. next_open() polls
    // for the record's existence, so without the rename it could read a half-written list.
    std::ofstream(tmp / "bin" / "xdg-open")
        << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done"
           " > \"$QB_OPEN_RECORD.tmp\" && mv \"$QB_OPEN_RECORD.tmp\""
           " \"$QB_OPEN_RECORD\"\n";
    fs::permissions(tmp / "bin" / "xdg-open", fs::perms(0755));
    fs::create_directories(tmp / "config");
    // $HOME is written literally and left for the program to expand. The folder name differs from
    // the usual default, so an export landing in `downloads` shows that this file was read.
    std::ofstream(tmp / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n";
    // Both nodes look healthy and list no groups, so only trust tells them apart in the version
    // check, and syncing leaves the group count at zero.
    for (HttpFixtureServer* h : {&hubra, &stranger}) {
      h->on("/health", FixtureResponse::text("ok"));
      h->on("/directory", FixtureResponse::text(R"({"groups":[]})", "application/json"));
    }
    fs::create_directories(dir);
    // The first store open clears the peer lists; the hubra list is written after it.
    ASSERT_TRUE(core::SqliteStore::open(dir / "db"));
    std::ofstream(dir / "hubra_nodes.txt") << hubra.url("") << "\n" << stranger.url("") << "\n";
  }
  // Runs even when a test body ended early on a fatal assertion, so the program is stopped and the
  // sections finished so far are still printed.
  void TearDown() override {
    stop();
    std::printf("[ cases    ]\n");
    for (const auto& [name, passed] : outcomes)
      std::printf("[ %-8s ] %s\n", passed ? "passed" : "FAILED", name.c_str());
  }

  // A fatal assertion here only returns from this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE. After kill_inside() it is called directly, and the assignments below
  // replace the handles of the dead process. A program that is still running goes through
  // restart() instead.
  void start() {
    ph::ProgramOptions options;
    options.data_dir = dir;
    const char* path = std::getenv("PATH");
    // The fake bin directory leads PATH so its xdg-open is found before a real one. The record
    // path reaches the script through the inherited environment, and the bus address names a
    // socket that does not exist, which keeps the tests off the desktop session's bus.
    options.env = {"HOME=" + home.string(),
                   "XDG_CONFIG_HOME=" + (tmp / "config").string(),
                   "PATH=" + (tmp / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
                   "QB_OPEN_RECORD=" + record.string(),
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                   "QUILLNODE_ALLOW_LOOPBACK=1"};
    program = std::make_unique<ph::ProgramNode>(std::move(options));
    const auto port = program->wait_bridge_port();
    ASSERT_TRUE(port) << "no test bridge; the program " << program->report();
    bridge = std::make_unique<ph::BridgeClient>(*port, program->token());
    ASSERT_TRUE(bridge->connected());
  }
  // Can be called twice or with nothing started. The checks are non-fatal so that the handle is
  // released whatever they find, and the exit code is checked only for a program that was still
  // running.
  void stop() {
    bridge.reset();
    if (!program) return;
    if (program->running()) {
      EXPECT_EQ(program->stop(), 0) << program->stderr_text();
    }
    // Read after the exit, because sanitizers such as the leak checker print their reports while
    // the process ends.
    const std::string err = program->stderr_text();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    program.reset();
  }
  void restart() {
    stop();
    start();
  }

  // A null result has two sources: a command that answers without a value, such as
  // acknowledge_seed_phrase, and a failed call. The expectation here is what separates them, so
  // comparing with json() still fails the test after an error.
  json call(const std::string& cmd, const json& args = json::object()) {
    auto a = bridge->call(cmd, args);
    EXPECT_TRUE(a) << cmd << ": " << a.error();
    return a ? *a : json();
  }
  // The mirror of call(): success is the failure. The placeholder returned then matches none of
  // the expected messages, so the caller's comparison fails as well.
  std::string refusal(const std::string& cmd, const json& args = json::object()) {
    auto a = bridge->call(cmd, args);
    EXPECT_FALSE(a) << cmd << " answered " << (a ? a->dump() : "");
    return a ? std::string("<answered>") : a.error();
  }
  // Reads through a separate process while the program runs, so a setting shows up only once it
  // has been committed to the database, not while it is merely held in memory.
  std::string sql(const std::string& statement) {
    return ph::sqlite3_cli(dir / "db" / "quillbeam.db", statement).value_or("<sqlite3 failed>");
  }
  std::string file(const std::string& name) { return ph::read_text(dir / name); }

  // Runs one named part of a test and records whether it passed. A fatal assertion inside the body
  // leaves only that body, so later sections still run, on whatever state the failed one left.
  void section(const std::string& name, const std::function<void()>& body) {
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    auto failed = [&] {
      int n = 0;
      for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
      return n;
    };
    // The count is compared with its earlier value because the test result accumulates. With two
    // failures from earlier sections, a body that adds none ends at 2 == 2 and is recorded as
    // passed.
    const int before = failed();
    {
      SCOPED_TRACE(name);
      body();
    }
    outcomes.emplace_back(name, failed() == before);
  }

  // The arguments of the next xdg-open, one a line, program name first.
  std::string next_open(const std::function<void()>& act) {
    // A record left by the previous open would satisfy the wait at once and return the old
    // arguments.
    fs::remove(record);
    act();
    EXPECT_TRUE(ph::wait_until([&] { return fs::exists(record); })) << "xdg-open never ran";
    return ph::read_text(record);
  }

  // The identity the data directory holds, checked whole: key and phrase name one peer,
  // no kept pair is left, and the program tells the same.
  PeerId whole_identity_on_disk() {
    // Needs a running program that has been started since the last replacement: a replacement
    // leaves the .previous pair in place, and the process keeps answering with its old peer until
    // the next start. The peer returned is the one derived from the phrase file.
    const std::string phrase = file("identity.mnemonic");
    const auto key = core::decode_identity_key(as_bytes(file("identity.key")));
    EXPECT_TRUE(key);
    const PeerId peer = peer_of_phrase(phrase);
    // The expectation above does not stop the function, so the key is read only if it decoded.
    if (key) {
      EXPECT_EQ(key->peer_id(), peer);
    }
    EXPECT_FALSE(fs::exists(dir / "identity.key.previous"));
    EXPECT_FALSE(fs::exists(dir / "identity.mnemonic.previous"));
    EXPECT_EQ(call("get_node_info").value("peer_id", ""), peer.to_base58());
    EXPECT_EQ(call("get_seed_phrase"), phrase);
    return peer;
  }
};

// The sections build on each other in this order: restore, name, fresh identity, then a restart.
// Until that restart the process keeps the peer it started with, while the identity files change
// at once, so `running`, `next` and `fresh` are compared in different places.
TEST_F(IdentityProgramTest, TheSettingsCommandsThroughTheBridge) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string first_phrase = file("identity.mnemonic");
  const PeerId running = peer_of_phrase(first_phrase);
  const std::string build = call("get_app_version").get<std::string>();

  section("identity at the first start", [&] {
    EXPECT_EQ(call("get_identity_status"), json::parse(R"({"is_new":true,"seed_acknowledged":false})"));
    EXPECT_EQ(call("get_seed_phrase"), first_phrase);
    // Eleven spaces separate twelve words.
    EXPECT_EQ(std::count(first_phrase.begin(), first_phrase.end(), ' '), 11);
    EXPECT_EQ(call("acknowledge_seed_phrase"), json());
    EXPECT_EQ(sql("select value from config where key='identity:seed_acknowledged'"), "true");
    EXPECT_EQ(call("get_config_value", {{"key", "identity:seed_acknowledged"}}), "true");
    // A key that was not stored is answered with an empty string, not refused.
    EXPECT_EQ(call("get_config_value", {{"key", "never:stored"}}), "");
  });

  const std::string other = phrase_of(0x5a);
  const PeerId next = peer_of_phrase(other);
  section("bad phrases change nothing", [&] {
    const std::string key = file("identity.key");
    // Twenty-one words is a BIP-39 length but not one of the four accepted here, so the count
    // alone refuses it. Twelve times "abandon" has a valid count and valid words, and fails only
    // on the checksum.
    std::string twenty_one, checksum;
    for (int i = 0; i < 21; ++i) twenty_one += "zoo ";
    for (int i = 0; i < 12; ++i) checksum += "abandon ";
    EXPECT_EQ(refusal("restore_from_seed_phrase", {{"phrase", twenty_one}}),
              "Seed phrase must be 12, 15, 18, or 24 words (got 21)");
    EXPECT_EQ(refusal("restore_from_seed_phrase", {{"phrase", "  "}}),
              "Seed phrase must be 12, 15, 18, or 24 words (got 0)");
    EXPECT_TRUE(
        refusal("restore_from_seed_phrase", {{"phrase", checksum}}).starts_with("Invalid mnemonic: "));
    EXPECT_TRUE(refusal("restore_from_seed_phrase", {{"phrase", 7}}).starts_with("invalid args `phrase`"));
    // A refused phrase must leave both files as they were and must not even begin the replacement
    // by setting a kept pair aside.
    EXPECT_EQ(file("identity.key"), key);
    EXPECT_EQ(file("identity.mnemonic"), first_phrase);
    EXPECT_FALSE(fs::exists(dir / "identity.key.previous"));
  });

  section("restore another identity", [&] {
    const std::string key = file("identity.key");
    // The phrase is typed in capitals with a leading tab and doubled spaces. It must be accepted,
    // and the file must hold the plain lower-case form with single spaces.
    std::string typed = " \t";
    for (char c : other)
      typed += c == ' ' ? std::string("  ") : std::string(1, static_cast<char>(std::toupper(c)));
    EXPECT_EQ(call("restore_from_seed_phrase", {{"phrase", typed + " "}}), next.to_base58());
    EXPECT_EQ(file("identity.mnemonic"), other);
    const Bytes want = core::encode_identity_key(core::keypair_from_mnemonic(other).value());
    EXPECT_EQ(file("identity.key"), std::string(want.begin(), want.end()));
    EXPECT_EQ(file("identity.key.previous"), key);
    EXPECT_EQ(file("identity.mnemonic.previous"), first_phrase);
    for (const char* f :
         {"identity.key", "identity.mnemonic", "identity.key.previous", "identity.mnemonic.previous"})
      EXPECT_EQ(mode_of(dir / f), 0600u) << f;
    EXPECT_FALSE(fs::exists(dir / "profile.bin"));
    EXPECT_EQ(sql("select value from config where key='identity:seed_acknowledged'"), "true");
    EXPECT_EQ(call("get_seed_phrase"), other);
    // is_new describes the current run, so it stays true after the restore and turns false only at
    // the restart in the last section.
    EXPECT_EQ(call("get_identity_status"), json::parse(R"({"is_new":true,"seed_acknowledged":true})"));
    EXPECT_EQ(call("get_node_info").value("peer_id", ""), running.to_base58());
  });

  section("display name and phrase export", [&] {
    EXPECT_EQ(call("set_display_name", {{"name", " Lucía "}}), json());
    auto profile = core::decode_profile(as_bytes(file("profile.bin")));
    ASSERT_TRUE(profile);
    // The profile is tied to the identity now on disk, not to the peer the process is still
    // running as.
    EXPECT_EQ(profile->peer_id, next.to_bytes());
    EXPECT_EQ(profile->display_name, "Lucía");
    EXPECT_EQ(mode_of(dir / "profile.bin"), 0600u);
    EXPECT_EQ(call("get_node_info").value("display_name", ""), "Lucía");

    // The name carries the running peer's suffix, while the content is the phrase now on disk.
    const fs::path exported = downloads / ("quillbeam-seed-" + suffix_of(running) + ".txt");
    EXPECT_EQ(call("export_identity_key"), exported.string());
    EXPECT_EQ(ph::read_text(exported), other);
    EXPECT_EQ(mode_of(exported), 0600u);
    EXPECT_EQ(program->log().find(other), std::string::npos) << "the phrase reached the log";
  });

  // Kept outside the section because the last one compares the restarted program with it.
  PeerId fresh;
  section("a fresh identity", [&] {
    // Plants a complete identity in the working directory, as an interrupted generation could
    // leave it. The command must not adopt it, and must clear the directory away.
    auto stale = core::load_or_create_identity(dir / "_new_tmp");
    ASSERT_TRUE(stale);
    const json answer = call("generate_fresh_identity");
    const std::string phrase = file("identity.mnemonic");
    fresh = peer_of_phrase(phrase);
    EXPECT_EQ(answer, fresh.to_base58());
    EXPECT_NE(fresh, core::peer_id_of_keypair(*stale));
    EXPECT_FALSE(fs::exists(dir / "_new_tmp"));
    // The name saved in the section before belonged to the replaced identity, so its profile goes
    // too.
    EXPECT_FALSE(fs::exists(dir / "profile.bin"));
    // Only one earlier generation is kept: the first phrase has given way to the restored one.
    EXPECT_EQ(file("identity.mnemonic.previous"), other);
    EXPECT_EQ(sql("select value from config where key='identity:seed_acknowledged'"), "false");
    EXPECT_EQ(call("get_seed_phrase"), phrase);
  });

  section("node, statistics, peers and Nostr", [&] {
    const json info = call("get_node_info");
    EXPECT_EQ(info.value("peer_id_short", ""),
              running.to_base58().substr(0, 8) + "..." +
                  running.to_base58().substr(running.to_base58().size() - 6));
    EXPECT_TRUE(
        std::regex_match(info.value("build_timestamp", ""), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")))
        << info.dump();
    bool tcp = false;
    for (const auto& l : info["listeners"]) tcp |= l.get<std::string>().starts_with("/ip4/127.0.0.1/tcp/");
    EXPECT_TRUE(tcp) << info.dump();
    // The default of -1 keeps a missing field from passing as zero.
    EXPECT_EQ(info.value("groups_count", -1), 0);
    EXPECT_EQ(call("get_network_stats"),
              json::parse(R"({"total_groups":0,"total_messages":0,"timestamp":0})"));
    EXPECT_EQ(call("get_peers"), json::array());
    EXPECT_EQ(call("get_nostr_status")["relays"].size(), 30u);
  });

  section("bootstrap and hubra lists", [&] {
    // The start-up's pass over both lists is over before the commands edit them.
    ASSERT_TRUE(program->wait_log("Auto-syncing from 2 hubra node(s)"));
    // Spaces, scheme and trailing slash are stripped before storing, so the next call names the
    // same node and adds no second line.
    EXPECT_EQ(call("connect_to_node", {{"address", "  http://127.0.0.1:1/ "}}), "127.0.0.1:1");
    EXPECT_EQ(call("connect_to_node", {{"address", "127.0.0.1:1"}}), "127.0.0.1:1");
    EXPECT_EQ(call("connect_to_node", {{"address", "/ip4/127.0.0.1/tcp/2/"}}), "/ip4/127.0.0.1/tcp/2");
    EXPECT_EQ(file("bootstrap_nodes.txt"), "127.0.0.1:1\n/ip4/127.0.0.1/tcp/2");
    // The .invalid domain is reserved and does not resolve. Only the start of the message is
    // compared, since the rest is the detail of the failure.
    EXPECT_TRUE(refusal("connect_to_node", {{"address", "nohost.invalid"}})
                    .starts_with("No se pudo resolver 'nohost.invalid': "));
    EXPECT_TRUE(refusal("connect_to_node", {{"address", "/ip9/x"}}).starts_with("Multiaddr invalido: "));
    EXPECT_TRUE(
        refusal("connect_to_node", {{"address", "127.0.0.1:abc"}}).starts_with("Direccion invalida: "));
    EXPECT_EQ(call("get_bootstrap_nodes"), json({"127.0.0.1:1", "/ip4/127.0.0.1/tcp/2"}));
    EXPECT_EQ(call("remove_bootstrap_node", {{"address", "127.0.0.1:1"}}), json());
    EXPECT_EQ(file("bootstrap_nodes.txt"), "/ip4/127.0.0.1/tcp/2");

    EXPECT_EQ(refusal("add_hubra_node", {{"address", " \t "}}), "Direccion vacia");
    EXPECT_EQ(refusal("add_hubra_node", {{"address", "ftp://x"}}),
              "Direccion invalida: ftp://x (solo se admiten direcciones http:// y https://)");
    EXPECT_EQ(call("add_hubra_node", {{"address", " http://10.1.2.3:9000/ "}}), "http://10.1.2.3:9000");
    EXPECT_EQ(call("add_hubra_node", {{"address", "10.1.2.3:9000"}}), "http://10.1.2.3:9000");
    EXPECT_TRUE(program->wait_log("Testing hubra connection: http://10.1.2.3:9000/health"));
    EXPECT_EQ(file("hubra_nodes.txt"), hubra.url("") + "\n" + stranger.url("") + "\nhttp://10.1.2.3:9000");
    EXPECT_EQ(call("remove_hubra_node", {{"address", "http://10.1.2.3:9000"}}), json());
    EXPECT_EQ(call("get_hubra_nodes"), json({hubra.url(""), stranger.url("")}));
    EXPECT_EQ(file("hubra_nodes.txt"), hubra.url("") + "\n" + stranger.url(""));

    EXPECT_EQ(call("toggle_bootstrap_volunteer", {{"enabled", true}}), json());
    EXPECT_EQ(sql("select value from config where key='bootstrap:volunteer'"), "true");
    EXPECT_EQ(call("toggle_bootstrap_volunteer", {{"enabled", false}}), json());
    EXPECT_EQ(sql("select value from config where key='bootstrap:volunteer'"), "false");
  });

  section("network status and the version check", [&] {
    // Waiting for both probes keeps the status from being read before the nodes have been judged.
    ASSERT_TRUE(program->wait_log("[CLEANUP] Hubra alive: " + hubra.url("")));
    ASSERT_TRUE(program->wait_log("[CLEANUP] Hubra alive: " + stranger.url("")));
    const json status = call("get_network_status");
    EXPECT_EQ(status["hubra_entries"], json::parse(R"([{"url":"127.0.0.1","status":"ok"}])"))
        << status.dump();
    EXPECT_EQ(status["mdns_entries"], json::array());
    EXPECT_EQ(status.value("upnp_status", ""), "pending");

    // A version that differs from the current build only by the -dirty suffix does not count as an
    // update.
    hubra.on("/version",
             FixtureResponse::text(
                 json{{"latest", build + "-dirty"}, {"telegram", "https://quillbeam.app/novedades"}}.dump(),
                 "application/json"));
    EXPECT_EQ(call("check_latest_version"), (json{{"current", build},
                                                  {"latest", build + "-dirty"},
                                                  {"telegram_url", "https://quillbeam.app/novedades"},
                                                  {"update_available", false},
                                                  {"checked", true}}));
    EXPECT_TRUE(program->wait_log(fmt::format(
        "[UPDATE-CHECK] current={0} latest={0}-dirty update_available=false via={1}", build, hubra.url(""))));
    hubra.on("/version", FixtureResponse::text(R"({"latest":"0000000001","telegram":"http://t.me/x"})"));
    const json newer = call("check_latest_version");
    // The expectation turns on difference, not order, and still holds if the build's own version
    // happens to be this one.
    EXPECT_EQ(newer.value("update_available", false), build != "0000000001");
    // A link that is not https falls back to the build's own support address.
    EXPECT_EQ(newer.value("telegram_url", "?"), qb::desktop::built_in_update_check_settings().support_url);
    // So does an https link to a host the build does not list.
    hubra.on("/version", FixtureResponse::text(R"({"latest":"0000000001","telegram":"https://t.me/x"})"));
    EXPECT_EQ(call("check_latest_version").value("telegram_url", "?"),
              qb::desktop::built_in_update_check_settings().support_url);
    hubra.on("/version", FixtureResponse::text("no", "text/plain", 404));
    EXPECT_EQ(refusal("check_latest_version"), "hubra returned 404 Not Found");
    // Four checks were made above: the dirty build, the http link, the unlisted https host and the
    // 404. Exactly four requests mean no retries and no check by the program on its own, and the
    // 404 did not send it to the other node.
    std::size_t asked = 0;
    for (const auto& r : hubra.requests()) asked += r.target == "/version";
    EXPECT_EQ(asked, 4u);
    for (const auto& r : stranger.requests()) EXPECT_NE(r.target, "/version");
  });

  section("log export", [&] {
    const json path = call("export_logs");
    const std::regex name("quillbeam-logs-" + suffix_of(running) + R"(-\d{8}_\d{6}\.txt)");
    const fs::path copy(path.get<std::string>());
    EXPECT_EQ(copy.parent_path(), downloads);
    EXPECT_TRUE(std::regex_match(copy.filename().string(), name)) << copy;
    const std::string copied = ph::read_text(copy);
    // An empty copy would pass the prefix check below. A prefix is all that can be asked for,
    // because the log may grow after the copy is taken.
    EXPECT_FALSE(copied.empty());
    EXPECT_TRUE(program->log().starts_with(copied)) << "the copy is not what the log held";
  });

  section("folders and files in the file manager", [&] {
    fs::create_directories(tmp / "fotos" / "viaje");
    std::ofstream(tmp / "fotos" / "viaje" / "a.jpg") << "jpg";
    // Resolved because the temporary directory may itself lie behind a symbolic link, and the
    // opener is expected to receive the resolved path.
    const fs::path folder = fs::canonical(tmp / "fotos" / "viaje");
    EXPECT_EQ(next_open([&] {
                call("reveal_in_explorer", {{"path", (tmp / "fotos" / "viaje" / "..").string() + "/viaje"}});
              }),
              (tmp / "bin" / "xdg-open").string() + "\n" + folder.string() + "\n");
    // For a file, the folder that holds it is opened.
    EXPECT_EQ(next_open([&] {
                call("reveal_in_explorer", {{"path", (folder / "a.jpg").string()}});
              }),
              (tmp / "bin" / "xdg-open").string() + "\n" + folder.string() + "\n");
    EXPECT_EQ(refusal("reveal_in_explorer", {{"path", "fotos/viaje"}}), "Ruta no encontrada: fotos/viaje");
    EXPECT_EQ(refusal("reveal_in_explorer", {{"path", (folder / "nada").string()}}),
              "Ruta no encontrada: " + (folder / "nada").string());
  });

  section("the next start is the fresh identity", [&] {
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(whole_identity_on_disk(), fresh);
    EXPECT_EQ(call("get_identity_status"), json::parse(R"({"is_new":false,"seed_acknowledged":false})"));
    // With the profile gone, the name falls back to the default derived from the peer.
    EXPECT_EQ(call("get_node_info").value("display_name", ""), core::default_display_name(fresh.to_bytes()));
  });
}

// Calls `cmd` on a thread of its own and SIGKILLs the program once it is held in the open
// of the FIFO laid at `fifo`; then removes the FIFO, leaving `leftover` there as a torn
// temporary file when given.
void kill_inside(ph::ProgramNode& program, ph::BridgeClient& bridge, const std::string& cmd, const json& args,
                 const fs::path& fifo, std::optional<std::string> leftover = std::nullopt) {
  // Opening a FIFO for writing blocks until a reader appears, and none does, so the program stops
  // exactly where it would create its temporary file. The path must be free and its folder must
  // exist, or mkfifo fails.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  // The call cannot be answered while the program is held, so it waits on its own thread and its
  // result is dropped.
  std::thread caller([&] { (void)bridge.call(cmd, args, std::chrono::seconds(60)); });
  const bool held = ph::wait_until([&] { return ph::held_in_fifo_open(program.pid()); });
  // Non-fatal on purpose: returning here would destroy a thread that has not been joined, which
  // terminates the whole test process.
  EXPECT_TRUE(held) << cmd << " never opened " << fifo;
  ::kill(program.pid(), SIGKILL);
  EXPECT_EQ(program.wait_exit(), 128 + SIGKILL);
  caller.join();
  // The FIFO has to go before the leftover is written, as opening it for writing would block this
  // process in turn.
  fs::remove(fifo);
  if (leftover) std::ofstream(fifo, std::ios::binary) << *leftover;
}

// Each round kills a replacement, restarts, checks that the old identity and its name survived,
// then repeats the replacement to the end. `on_disk` carries the expected peer from one round to
// the next.
TEST_F(IdentityProgramTest, ReplacementsAndAnExportKilledMidwayLoseNothing) {
  // An identity of a key file alone, as an imported key leaves it.
  const p2p::Keypair imported = p2p::Keypair::generate();
  const Bytes imported_key = core::encode_identity_key(imported);
  std::ofstream(dir / "identity.key", std::ios::binary)
      .write(reinterpret_cast<const char*>(imported_key.data()),
             static_cast<std::streamsize>(imported_key.size()));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(call("set_display_name", {{"name", "Marta"}}), json());
  PeerId on_disk = imported.peer_id();

  section("a key-only identity killed before its first phrase file", [&] {
    const std::string phrase = phrase_of(0x0f);
    ASSERT_NO_FATAL_FAILURE(kill_inside(*program, *bridge, "restore_from_seed_phrase", {{"phrase", phrase}},
                                        dir / "identity.mnemonic.part", std::string("torn")));
    // The new key stood alone on disk: the kept key comes back, not a key without its phrase.
    ASSERT_NO_FATAL_FAILURE(start());
    // Checked piece by piece because whole_identity_on_disk() needs a phrase file, and this
    // identity has none.
    EXPECT_EQ(call("get_node_info").value("peer_id", ""), imported.peer_id().to_base58());
    EXPECT_EQ(call("get_seed_phrase"), "");
    EXPECT_EQ(file("identity.key"), std::string(imported_key.begin(), imported_key.end()));
    EXPECT_FALSE(fs::exists(dir / "identity.mnemonic"));
    EXPECT_FALSE(fs::exists(dir / "identity.key.previous"));
    EXPECT_EQ(call("get_node_info").value("display_name", ""), "Marta");
    EXPECT_EQ(call("restore_from_seed_phrase", {{"phrase", phrase}}), peer_of_phrase(phrase).to_base58());
    // A replacement removes the profile, so the name is set again for the next round to have
    // something to lose.
    EXPECT_EQ(call("set_display_name", {{"name", "Marta"}}), json());
    ASSERT_NO_FATAL_FAILURE(restart());
    on_disk = whole_identity_on_disk();
    EXPECT_EQ(on_disk, peer_of_phrase(phrase));
  });

  struct Point {
    const char* temp_file;
    bool fresh;  // generate_fresh_identity instead of a restore
  };
  const Point points[] = {{"identity.key.previous.part", false},
                          {"identity.mnemonic.previous.part", false},
                          {"identity.key.part", true},
                          {"identity.mnemonic.part", false}};
  // Incremented before use, giving fills 0x11 to 0x14, one per point, with the third unused by the
  // fresh identity. They differ from each other and from 0x0f above, so an old and a new identity
  // cannot be mistaken for one another.
  std::uint8_t fill = 0x10;
  for (const Point& p : points) {
    section(std::string("killed before ") + p.temp_file, [&] {
      const std::string phrase = phrase_of(++fill);
      const std::string cmd = p.fresh ? "generate_fresh_identity" : "restore_from_seed_phrase";
      const json args = p.fresh ? json::object() : json{{"phrase", phrase}};
      ASSERT_NO_FATAL_FAILURE(
          kill_inside(*program, *bridge, cmd, args, dir / p.temp_file, std::string("torn")));
      ASSERT_NO_FATAL_FAILURE(start());
      // Every point lies before the new phrase is in place: the identity on disk stays.
      EXPECT_EQ(whole_identity_on_disk(), on_disk);
      auto profile = core::decode_profile(as_bytes(file("profile.bin")));
      ASSERT_TRUE(profile) << "the profile was lost";
      EXPECT_EQ(call("get_node_info").value("display_name", ""), "Marta");
      // The same replacement again, whole this time.
      const json answer = call(cmd, args);
      // Read from the file because a fresh identity's phrase cannot be known beforehand.
      on_disk = peer_of_phrase(file("identity.mnemonic"));
      EXPECT_EQ(answer, on_disk.to_base58());
      if (!p.fresh) {
        EXPECT_EQ(on_disk, peer_of_phrase(phrase));
      }
      EXPECT_EQ(call("set_display_name", {{"name", "Marta"}}), json());
      ASSERT_NO_FATAL_FAILURE(restart());
      EXPECT_EQ(whole_identity_on_disk(), on_disk);
      EXPECT_EQ(call("get_node_info").value("display_name", ""), "Marta");
    });
  }

  section("an export killed midway leaves the earlier export whole", [&] {
    const fs::path exported = downloads / ("quillbeam-seed-" + suffix_of(on_disk) + ".txt");
    const std::string phrase = file("identity.mnemonic");
    ASSERT_EQ(call("export_identity_key"), exported.string());
    ASSERT_EQ(ph::read_text(exported), phrase);
    // No restart follows, so the next export keeps the running peer's file name but carries a
    // different phrase. That makes an overwritten earlier export visible.
    ASSERT_EQ(call("restore_from_seed_phrase", {{"phrase", phrase_of(0x77)}}),
              peer_of_phrase(phrase_of(0x77)).to_base58());
    ASSERT_NO_FATAL_FAILURE(kill_inside(*program, *bridge, "export_identity_key", json::object(),
                                        fs::path(exported.string() + ".part")));
    EXPECT_EQ(ph::read_text(exported), phrase);
    EXPECT_EQ(mode_of(exported), 0600u);
    ASSERT_NO_FATAL_FAILURE(start());
    const PeerId now_running = whole_identity_on_disk();
    EXPECT_EQ(now_running, peer_of_phrase(phrase_of(0x77)));
    // After the restart the suffix is the new peer's, so this export goes to a second file.
    const fs::path again = downloads / ("quillbeam-seed-" + suffix_of(now_running) + ".txt");
    EXPECT_EQ(call("export_identity_key"), again.string());
    EXPECT_EQ(ph::read_text(again), phrase_of(0x77));
  });
}

}  // namespace
}  // namespace qb::desktop::identity_program_test
