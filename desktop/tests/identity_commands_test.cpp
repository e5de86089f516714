/*
 * Drives the identity commands through the dispatcher against real files and a real store,
 * covering restoring, generating, acknowledging, renaming and exporting. The fixture first puts a
 * phrase-based identity and its profile on disk, then rebuilds the application state around them.
 * Replacing an identity changes the files and what the phrase command answers, while the running
 * node keeps its peer id until the next start, so the tests compare disk and memory separately.
 * Failures are provoked by placing a directory where a temporary file has to be written.
 */
#include "desktop/src/commands/identity/identity_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/src/identity/identity.h"
#include "core/src/identity/mnemonic.h"
#include "core/src/identity/profile.h"
#include "desktop/src/main/startup_identity.h"
#include "desktop/tests/command_fixture.h"
#include "desktop/tests/env_scope.h"

namespace qb::desktop::identity_commands_test {
namespace {

namespace fs = std::filesystem;
using testing::CommandTest;
using testing::EnvScope;
using testing::json_string;

// Sixteen bytes of entropy plus four checksum bits make 132 bits, which is twelve words of eleven
// bits. The same fill byte gives the same phrase each time, so the tests can name an identity by
// one number.
std::string phrase_of(std::uint8_t fill) {
  return core::bip39::mnemonic_from_entropy(Bytes(16, fill)).value();
}
// Derives the peer id the way a restored phrase must yield it, giving the tests a value to expect
// that does not come from the command.
PeerId peer_of_phrase(const std::string& phrase) {
  return core::keypair_from_mnemonic(phrase).value().peer_id();
}

// Reads the bytes unchanged. A missing file gives an empty string just as an empty one does, so
// existence has to be checked separately where it matters.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The mask leaves only the read, write and execute bits of owner, group and others, so the result
// compares directly with 0600.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }

// The running node's identity comes from a phrase, as on a normal installation.
struct IdentityCommandsTest : CommandTest {
  // Must stay declared before the peer id below, which is computed from it; members are
  // initialised in order of declaration.
  const std::string running_phrase = phrase_of(0x11);
  const PeerId running = peer_of_phrase(running_phrase);

  void SetUp() override {
    CommandTest::SetUp();
    // The identity files are written before the profile, and both belong to the same peer. A later
    // comparison of the profile's peer with a restored identity depends on that.
    ASSERT_TRUE(core::restore_identity_from_phrase(data_dir, running_phrase));
    auto profile = core::load_or_create_profile(data_dir, running.to_bytes(), 1'700'000'000);
    ASSERT_TRUE(profile);
    // The base set-up's state knows nothing of this phrase, so a new one is built. It takes over
    // the old state's network, which is read before the assignment replaces that state.
    state = build_app_state(AppStateParts{
        .data_dir = data_dir,
        .local_peer_id = running,
        .seed_phrase = running_phrase,
        .profile = *profile,
        .store = store,
        .network = state->network,
    });
    // The dispatcher holds a plain pointer to the state, so it has to be made again after the
    // state was replaced; the old one would point to a destroyed object.
    dispatcher = std::make_unique<Dispatcher>(io.get_executor(), state.get(), table);
  }

  std::string setting() {
    // The marker separates a setting that was never written from one stored as an empty string.
    return store->get_config("identity:seed_acknowledged").value().value_or("<absent>");
  }
  std::string seed_phrase() {
    auto a = call("get_seed_phrase");
    EXPECT_TRUE(a.ok) << a.text;
    // The answer is returned as raw JSON, quotes included, which is why callers compare it with a
    // quoted phrase.
    return a.text;
  }
  // Everything a replacement may touch, to see that a refused one touched nothing.
  std::string disk_state() {
    std::string out;
    // Contents are written in hexadecimal because the key and profile are binary. A dash stands
    // for a missing file, so a file that turns up empty still changes the result.
    for (const char* f : {"identity.key", "identity.mnemonic", "identity.key.previous",
                          "identity.mnemonic.previous", "profile.bin"})
      out += std::string(f) + "=" +
             (fs::exists(data_dir / f) ? hex_encode(as_bytes(file_text(data_dir / f))) : "-") + ";";
    return out + "ack=" + setting();
  }
};

TEST_F(IdentityCommandsTest, StatusCountsOnlyTheExactWordAndSurvivesAnUnreadableStore) {
  struct Case {
    std::optional<std::string> stored;
    bool acknowledged;
  };
  // The unset case has to come first, because later cases overwrite the setting and none removes
  // it. Capitals, blanks and "1" do not count as acknowledged.
  const Case cases[] = {{std::nullopt, false}, {"true", true}, {"TRUE", false},  {"true ", false},
                        {" true", false},      {"1", false},   {"false", false}, {"", false}};
  for (const auto& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(store->set_config("identity:seed_acknowledged", *c.stored));
    }
    const auto a = call("get_identity_status");
    EXPECT_EQ(a.text, fmt::format(R"({{"is_new":false,"seed_acknowledged":{}}})", c.acknowledged))
        << c.stored.value_or("<absent>");
  }
  state->identity_is_new = true;
  // The two flags are independent: newness comes from the state in memory, the acknowledgement
  // from the store, whose last value here is an empty string.
  EXPECT_EQ(call("get_identity_status").text, R"({"is_new":true,"seed_acknowledged":false})");

  // Repeating the acknowledgement changes nothing.
  for (int i = 0; i < 2; ++i) {
    const auto a = call("acknowledge_seed_phrase");
    EXPECT_TRUE(a.ok && a.text == "null") << a.text;
  }
  EXPECT_EQ(setting(), "true");

  // Without its table the store fails on reading and writing. The status still answers and falls
  // back to not acknowledged, while the acknowledgement itself reports the error, since it would
  // otherwise be lost unnoticed.
  exec("DROP TABLE config");
  EXPECT_EQ(call("get_identity_status").text, R"({"is_new":true,"seed_acknowledged":false})");
  const auto refused = call("acknowledge_seed_phrase");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("config"), std::string::npos) << refused.text;
}

TEST_F(IdentityCommandsTest, RefusedPhrasesTouchNothing) {
  const std::string before = disk_state();
  std::string twenty_one;
  // BIP-39 also defines phrases of 21 words, but this command does not accept that length; the
  // count is refused before the words are looked at.
  for (int i = 0; i < 21; ++i) twenty_one += "abandon ";
  std::string wrong_checksum;
  // The count and the words are valid here, so only the checksum can refuse this phrase.
  for (int i = 0; i < 12; ++i) wrong_checksum += "abandon ";
  struct Case {
    std::string phrase;
    std::string error_start;
  };
  const Case cases[] = {
      {twenty_one, "Seed phrase must be 12, 15, 18, or 24 words (got 21)"},
      {"", "Seed phrase must be 12, 15, 18, or 24 words (got 0)"},
      {" \t\n ", "Seed phrase must be 12, 15, 18, or 24 words (got 0)"},
      {wrong_checksum, "Invalid mnemonic: "},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon quillbeam",
       "Invalid mnemonic: "},
  };
  for (const auto& c : cases) {
    const auto a = call("restore_from_seed_phrase", "{\"phrase\":" + json_string(c.phrase) + "}");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with(c.error_start)) << a.text;
    // Errors about the count are fixed texts and are compared whole; the others end in the detail
    // of the phrase check, so only their beginning is.
    if (c.error_start.starts_with("Seed")) {
      EXPECT_EQ(a.text, c.error_start);
    }
  }
  EXPECT_EQ(disk_state(), before);
  // Memory must be untouched as well as the disk: the old phrase is still answered and no replaced
  // identity is recorded.
  EXPECT_EQ(seed_phrase(), json_string(running_phrase));
  EXPECT_FALSE(state->identity_on_disk->get());
}

TEST_F(IdentityCommandsTest, RestoringAnotherIdentityKeepsThePreviousPairAndFollowsThroughTheProfile) {
  // Taken before the command, because the restore overwrites this file and the old bytes are later
  // expected in the kept copy.
  const std::string old_key = file_text(data_dir / "identity.key");
  const std::string other = phrase_of(0x22);
  const PeerId next = peer_of_phrase(other);
  // Blanks, tabs and capitals are accepted and normalised away.
  std::string typed = "  ";
  for (char c : other)
    typed += c == ' ' ? std::string(" \t  ") : std::string(1, static_cast<char>(std::toupper(c)));
  const auto a = call("restore_from_seed_phrase", "{\"phrase\":" + json_string(typed + "\n") + "}");
  ASSERT_TRUE(a.ok) << a.text;
  // The answer is the peer id of the restored identity, although the node goes on running under
  // the old one.
  EXPECT_EQ(a.text, json_string(next.to_base58()));

  EXPECT_EQ(file_text(data_dir / "identity.mnemonic"), other);
  // Key and phrase file must describe the same identity, so the expected key is derived from the
  // phrase and encoded separately.
  const Bytes key = core::encode_identity_key(core::keypair_from_mnemonic(other).value());
  EXPECT_EQ(file_text(data_dir / "identity.key"), std::string(key.begin(), key.end()));
  EXPECT_EQ(file_text(data_dir / "identity.key.previous"), old_key);
  EXPECT_EQ(file_text(data_dir / "identity.mnemonic.previous"), running_phrase);
  for (const char* f :
       {"identity.key", "identity.mnemonic", "identity.key.previous", "identity.mnemonic.previous"})
    EXPECT_EQ(mode_of(data_dir / f), 0600u) << f;
  // The profile named the old peer, so it is removed and not carried over to the new identity.
  EXPECT_FALSE(fs::exists(data_dir / "profile.bin"));
  // A phrase the user has typed in counts as acknowledged at once; a generated one does not, as a
  // later test shows.
  EXPECT_EQ(setting(), "true");
  EXPECT_EQ(seed_phrase(), json_string(other));
  EXPECT_EQ(call("get_identity_status").text, R"({"is_new":false,"seed_acknowledged":true})");

  // A rename now saves the profile of the identity on disk; the running node keeps its own.
  ASSERT_EQ(call("set_display_name", R"({"name":"  Ana "})").text, "null");
  auto saved = core::decode_profile(as_bytes(file_text(data_dir / "profile.bin")));
  ASSERT_TRUE(saved);
  // The saved profile carries the new peer id, the one in memory below still the running one; only
  // the name is the same in both.
  EXPECT_EQ(saved->peer_id, next.to_bytes());
  EXPECT_EQ(saved->display_name, "Ana");
  EXPECT_EQ(mode_of(data_dir / "profile.bin"), 0600u);
  {
    // The inner block releases the lock before the commands that follow. Taking it without waiting
    // also shows that the rename did not keep it.
    auto profile = state->profile->try_lock();
    ASSERT_TRUE(profile);
    EXPECT_EQ((*profile)->peer_id, running.to_bytes());
    EXPECT_EQ((*profile)->display_name, "Ana");
  }

  // The same identity again: the new profile stays, and the kept pair is now that identity.
  const std::string profile_bytes = file_text(data_dir / "profile.bin");
  // The files on disk already belong to this identity, so the profile matches and survives. The
  // kept pair is written again all the same, which overwrites the copy of the original identity.
  ASSERT_TRUE(call("restore_from_seed_phrase", "{\"phrase\":" + json_string(other) + "}").ok);
  EXPECT_EQ(file_text(data_dir / "profile.bin"), profile_bytes);
  EXPECT_EQ(file_text(data_dir / "identity.mnemonic.previous"), other);

  // The next start is the new identity, with that profile, and no kept pair.
  auto started = load_start_identity(data_dir);
  // Loading at start is also what clears the kept pair, so the way back lasts only until the next
  // start.
  ASSERT_TRUE(started);
  EXPECT_EQ(core::peer_id_of_keypair(*started), next);
  EXPECT_EQ(file_text(data_dir / "profile.bin"), profile_bytes);
  EXPECT_FALSE(fs::exists(data_dir / "identity.key.previous"));
  EXPECT_FALSE(fs::exists(data_dir / "identity.mnemonic.previous"));
}

TEST_F(IdentityCommandsTest, RestoringTheRunningPhraseKeepsTheProfile) {
  const std::string profile = file_text(data_dir / "profile.bin");
  const std::string key = file_text(data_dir / "identity.key");
  // Set to false beforehand, so that "true" at the end can only come from the restore, even though
  // the identity did not change.
  ASSERT_TRUE(store->set_config("identity:seed_acknowledged", "false"));
  const auto a = call("restore_from_seed_phrase", "{\"phrase\":" + json_string(running_phrase) + "}");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, json_string(running.to_base58()));
  // Profile, key and phrase end up with the same contents as before, because they already belonged
  // to this peer.
  EXPECT_EQ(file_text(data_dir / "profile.bin"), profile);
  EXPECT_EQ(file_text(data_dir / "identity.key"), key);
  EXPECT_EQ(file_text(data_dir / "identity.mnemonic"), running_phrase);
  EXPECT_EQ(setting(), "true");
}

TEST_F(IdentityCommandsTest, AFreshIdentityIsMadeInMemoryAndAStaleFolderIsOnlyRemoved) {
  // The second round starts from the identity the first one generated, so the command has to work
  // repeatedly on the same data folder.
  for (bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "stale folder with a whole identity" : "stale folder with a key alone");
    const fs::path stale = data_dir / "_new_tmp";
    // Puts a valid identity into the leftover folder, so that a command which picked it up would
    // succeed and be noticed only by its peer id.
    auto left = core::load_or_create_identity(stale);
    ASSERT_TRUE(left);
    if (!complete) fs::remove(stale / "identity.mnemonic");
    const PeerId stale_peer = core::peer_id_of_keypair(*left);

    const auto a = call("generate_fresh_identity");
    ASSERT_TRUE(a.ok) << a.text;
    const std::string phrase = file_text(data_dir / "identity.mnemonic");
    // Eleven blanks separate twelve words.
    EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11) << phrase;
    const PeerId next = peer_of_phrase(phrase);
    EXPECT_EQ(a.text, json_string(next.to_base58()));
    // The new identity is neither the one left in the folder nor the running one, so it was really
    // generated.
    EXPECT_NE(next, stale_peer);
    EXPECT_NE(next, running);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(data_dir / "profile.bin"));
    // The user has not yet confirmed this phrase, so the setting is written as false, also over an
    // earlier true.
    EXPECT_EQ(setting(), "false");
    EXPECT_EQ(seed_phrase(), json_string(phrase));
    EXPECT_EQ(call("get_identity_status").text, R"({"is_new":false,"seed_acknowledged":false})");
  }
}

// Files are written under a name ending in .part first, so a directory of that name makes exactly
// one write fail. Removing each obstacle lets the next attempt get one step further: kept pair,
// key, phrase.
TEST_F(IdentityCommandsTest, AFailedWriteLeavesTheOldIdentityInForce) {
  const std::string before = disk_state();
  const std::string other = phrase_of(0x33);
  const std::string args = "{\"phrase\":" + json_string(other) + "}";

  // The kept pair cannot be written: nothing else is attempted.
  fs::create_directories(data_dir / "identity.key.previous.part");
  auto a = call("restore_from_seed_phrase", args);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Failed to keep the previous identity");
  // The kept pair is the first write, so a failure there leaves both the current files and the
  // setting as they were.
  EXPECT_EQ(disk_state(), before);
  fs::remove(data_dir / "identity.key.previous.part");

  // The key cannot be written: the outermost text only; profile, setting and phrase stay.
  fs::create_directories(data_dir / "identity.key.part");
  a = call("restore_from_seed_phrase", args);
  // The system's reason is cut off, so the page sees no path.
  EXPECT_EQ(a.text, "Failed to save identity key");
  fs::remove(data_dir / "identity.key.part");

  // The phrase file cannot be written: the new key stands beside the old phrase, which wins
  // at the next start.
  fs::create_directories(data_dir / "identity.mnemonic.part");
  a = call("restore_from_seed_phrase", args);
  EXPECT_EQ(a.text, "Failed to save identity mnemonic");
  fs::remove(data_dir / "identity.mnemonic.part");
  EXPECT_EQ(file_text(data_dir / "identity.mnemonic"), running_phrase);
  EXPECT_TRUE(fs::exists(data_dir / "profile.bin"));
  // The setting is written only after both files, so a failure part way leaves it absent.
  EXPECT_EQ(setting(), "<absent>");
  EXPECT_EQ(seed_phrase(), json_string(running_phrase));
  auto started = load_start_identity(data_dir);
  ASSERT_TRUE(started);
  // Key and phrase now disagree on disk, and loading settles it in favour of the phrase, which
  // gives back the running identity.
  EXPECT_EQ(core::peer_id_of_keypair(*started), running);
}

TEST(IdentityErrorText, OnlyTheOutermostMessageReachesThePage) {
  // Text after the colon is cut only behind the known file errors. "Invalid mnemonic" keeps its
  // detail, since that tells the user what to correct, and "identity keys" shows that a similar
  // beginning is not enough.
  const std::pair<std::string, std::string> cases[] = {
      {"Failed to save identity key: cannot create /d/identity.key.part: Is a directory",
       "Failed to save identity key"},
      {"Failed to save identity mnemonic: cannot rename", "Failed to save identity mnemonic"},
      {"Failed to decode identity key: bad key data field", "Failed to decode identity key"},
      {"Invalid mnemonic: invalid word", "Invalid mnemonic: invalid word"},
      {"Seed phrase must be 12, 15, 18, or 24 words (got 3)",
       "Seed phrase must be 12, 15, 18, or 24 words (got 3)"},
      {"Failed to save identity keys", "Failed to save identity keys"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(outermost_identity_error(raw), shown) << raw;
}

TEST_F(IdentityCommandsTest, NamesAreTrimmedAndBlankOrOverlongOnesRefused) {
  // The limit of 24 counts characters, not bytes: the row of accented letters is 24 characters but
  // 48 bytes in UTF-8 and is accepted. Trimming covers Unicode blanks too, so the no-break space
  // goes and a name made only of blanks is empty.
  const struct {
    std::string typed;
    bool ok;
    std::string stored_or_text;
  } cases[] = {
      {"\u00a0 Luz\t", true, "Luz"},
      {std::string(24, 'x'), true, std::string(24, 'x')},
      {"\u00f1\u00e1\u00e9\u00ed\u00f3\u00fa\u00fc\u00c1\u00c9\u00cd\u00d3\u00da\u00d1\u00dc"
       "\u00e7\u00c7\u00e0\u00e8\u00ec\u00f2\u00f9\u00e2\u00ea\u00ee",
       true, "ñáéíóúüÁÉÍÓÚÑÜçÇàèìòùâêî"},
      {"", false, "El nombre no puede estar vacio"},
      {" \t\u3000 ", false, "El nombre no puede estar vacio"},
      {std::string(25, 'x'), false, "El nombre no puede tener mas de 24 caracteres"},
      {std::string(300, 'x'), false, "El nombre no puede tener mas de 24 caracteres"},
  };
  for (const auto& c : cases) {
    const std::string before = file_text(data_dir / "profile.bin");
    const auto a = call("set_display_name", R"({"name":)" + json_string(c.typed) + "}");
    EXPECT_EQ(a.ok, c.ok) << c.typed;
    // The lock lasts to the end of this round, so it is free again when the next rename is called.
    auto profile = state->profile->try_lock();
    ASSERT_TRUE(profile);
    if (c.ok) {
      EXPECT_EQ((*profile)->display_name, c.stored_or_text);
      // A success must reach both memory and disk; a refusal must leave the file byte for byte as
      // it was.
      EXPECT_EQ(core::decode_profile(as_bytes(file_text(data_dir / "profile.bin")))->display_name,
                c.stored_or_text);
    } else {
      EXPECT_EQ(a.text, c.stored_or_text);
      EXPECT_EQ(file_text(data_dir / "profile.bin"), before) << c.typed;
    }
  }
}

TEST_F(IdentityCommandsTest, ARenameThatCannotBeSavedStaysInMemory) {
  const std::string before = file_text(data_dir / "profile.bin");
  // Blocks the temporary file, so the save fails after the name has already changed in memory.
  fs::create_directories(data_dir / "profile.bin.part");
  const auto a = call("set_display_name", R"({"name":"Bea"})");
  EXPECT_FALSE(a.ok);
  // Unlike the identity errors, this one reaches the caller with its path.
  EXPECT_NE(a.text.find("profile.bin.part"), std::string::npos) << a.text;
  EXPECT_EQ(file_text(data_dir / "profile.bin"), before);
  auto profile = state->profile->try_lock();
  ASSERT_TRUE(profile);
  // The name in memory is not rolled back, so memory and disk differ after the failure.
  EXPECT_EQ((*profile)->display_name, "Bea");
}

TEST_F(IdentityCommandsTest, ThePhraseIsExportedWholeAndOwnerOnlyIntoTheDownloadsFolder) {
  const fs::path home = tmp / "home";
  const fs::path config = tmp / "config";
  fs::create_directories(config);
  EnvScope env;
  // Both variables point into the test's folder, so the export cannot read the real user's
  // settings or write into the real downloads.
  env.set("HOME", home.string()).set("XDG_CONFIG_HOME", config.string());
  // The file is named after the tail of the running peer id, which does not change during the
  // test. That is why the path stays the same even after the identity was replaced.
  const std::string name = "quillbeam-seed-" + running.to_base58().substr(44) + ".txt";

  // Without a download folder of its own the user gets the home folder's, created.
  auto a = call("export_identity_key");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, json_string((home / "Downloads" / name).string()));
  EXPECT_EQ(file_text(home / "Downloads" / name), running_phrase);

  // The temporary stream is closed at the end of the statement, so the setting is on disk before
  // the next export reads it. The path contains a blank and $HOME, which must be expanded.
  std::ofstream(config / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Mis descargas\"\n";
  const fs::path path = home / "Mis descargas" / name;
  // An older export of another phrase is replaced, twice over, at the same path.
  fs::create_directories(path.parent_path());
  // Longer than the phrase on purpose: writing over it without cutting it off would leave its tail
  // behind.
  std::ofstream(path) << "an older export that is longer than the phrase itself, by far and away";
  // Readable by others at first, so that 0600 below shows the old file's permissions are not taken
  // over.
  fs::permissions(path, fs::perms(0644));
  for (int i = 0; i < 2; ++i) {
    a = call("export_identity_key");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, json_string(path.string()));
    EXPECT_EQ(file_text(path), running_phrase);
    EXPECT_EQ(mode_of(path), 0600u);
    // The temporary file has been moved into place and nothing with the phrase in it is left
    // beside the export.
    EXPECT_FALSE(fs::exists(path.string() + ".part"));
  }

  // After a replacement the file holds the new phrase under the running node's name.
  const std::string other = phrase_of(0x44);
  ASSERT_TRUE(call("restore_from_seed_phrase", "{\"phrase\":" + json_string(other) + "}").ok);
  ASSERT_EQ(call("export_identity_key").text, json_string(path.string()));
  // The contents follow the identity on disk while the name follows the running node.
  EXPECT_EQ(file_text(path), other);

  // A folder that cannot be made is the system's text.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/plain-file/below\"\n";
  // A regular file stands where a parent folder is needed, so the download folder below it cannot
  // be created.
  std::ofstream(home / "plain-file") << "x";
  a = call("export_identity_key");
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.text.empty());
}

// Uses the plain fixture, whose state has no phrase, in place of the one above.
TEST_F(CommandTest, AnIdentityWithoutPhraseExportsAnEmptyFile) {
  EnvScope env;
  // The configuration folder does not exist, so the export falls back to the downloads below the
  // home folder.
  env.set("HOME", (tmp / "home").string()).set("XDG_CONFIG_HOME", (tmp / "none").string());
  EXPECT_EQ(call("get_seed_phrase").text, "\"\"");
  const auto a = call("export_identity_key");
  ASSERT_TRUE(a.ok) << a.text;
  const fs::path path(nlohmann::json::parse(a.text).get<std::string>());
  EXPECT_TRUE(fs::exists(path));
  // A missing phrase is not an error: the export succeeds and leaves an existing file of zero
  // bytes.
  EXPECT_EQ(fs::file_size(path), 0u);
}

}  // namespace
}  // namespace qb::desktop::identity_commands_test
