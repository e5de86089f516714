// What the command benchmarks share: the application as the page meets it (a real store, the
// state, the dispatcher over the application's table, a network task that takes every
// command and does nothing), a raw sqlite3 handle for hand-written floors, and the timing and
// printing of ratios. Header only; one thread drives a Bench.
#pragma once

#include <fmt/format.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "core/src/identity/identity.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/commands/command_registry.h"
#include "desktop/src/commands/dispatch.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/network_handle.h"
#include "p2p/src/core/peer_id.h"

namespace qb::bench {

namespace fs = std::filesystem;
using qb::core::SqliteStore;
using namespace qb::desktop;
using Steady = std::chrono::steady_clock;

inline void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    die(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

inline sqlite3* open_raw(const fs::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;",
                     nullptr, nullptr, nullptr),
        db, "pragmas");
  return db;
}

// Mean µs per call of `op` over about `budget`, after a short warm-up.
template <class F>
double time_per_call(F&& op, std::chrono::milliseconds budget = std::chrono::milliseconds(1500)) {
  for (int i = 0; i < 20; ++i) op(i);
  int n = 0;
  const auto start = Steady::now();
  auto now = start;
  while (now - start < budget) {
    for (int k = 0; k < 16; ++k) op(n++);
    now = Steady::now();
  }
  return std::chrono::duration<double, std::micro>(now - start).count() / n;
}

// Mean µs per call of `a` and of `b`, measured in alternating rounds so that a change of
// clock speed or of the machine's load falls on both; each is the median of its rounds.
template <class A, class B>
std::pair<double, double> paired_per_call(A&& a, B&& b, int rounds = 9,
                                          std::chrono::milliseconds round = std::chrono::milliseconds(200)) {
  std::vector<double> ra, rb;
  int na = 0, nb = 0;
  for (int r = 0; r < rounds; ++r) {
    ra.push_back(time_per_call([&](int) { a(na++); }, round));
    rb.push_back(time_per_call([&](int) { b(nb++); }, round));
  }
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return {median(ra), median(rb)};
}

// µs per call of `op` run exactly `n` times.
template <class F>
double time_each(int n, F&& op) {
  const auto start = Steady::now();
  for (int i = 0; i < n; ++i) op(i);
  return std::chrono::duration<double, std::micro>(Steady::now() - start).count() / n;
}

inline void report(const char* name, double command_us, const char* floor_name, double floor_us) {
  std::printf("%-34s %10.2f µs/call   %-30s %10.2f µs/call   ratio %6.2f\n", name, command_us, floor_name,
              floor_us, command_us / floor_us);
}

// The application as the page meets it: a real store, the state, the dispatcher over the
// application's table, and a network task that takes every command and does nothing.
struct Bench {
  boost::asio::io_context io;
  NetworkChannels channels = make_network_channels(io.get_executor());
  std::shared_ptr<SqliteStore> store;
  std::shared_ptr<AppState> state;
  std::vector<CommandRow> table = application_command_table();
  std::unique_ptr<Dispatcher> dispatcher;

  Bench(const fs::path& root) {
    auto opened = SqliteStore::open(root / "db");
    if (!opened) die(opened.error().text());
    store = *opened;
    const auto keypair = qb::p2p::Keypair::generate();
    fs::create_directories(root / "data");
    state = build_app_state(AppStateParts{
        .data_dir = root / "data",
        .local_peer_id = keypair.peer_id(),
        .identity_key_bytes = qb::core::encode_identity_key(keypair),
        .store = store,
        .network = NetworkHandle(io.get_executor(), channels.commands, channels.downloads, channels.seeks),
    });
    dispatcher = std::make_unique<Dispatcher>(io.get_executor(), state.get(), table);
    boost::asio::co_spawn(io, drain(channels.commands), boost::asio::detached);
  }
  ~Bench() { channels.commands.close(); }

  static qb::Task<void> drain(NetworkCommandChannel commands) {
    for (;;) {
      auto cmd = co_await commands.receive();
      if (!cmd) break;
    }
  }

  bool registered(std::string_view name) const {
    const CommandRow* row = find_command(name, table);
    return row && row->body;
  }

  // Runs one command to its answer on this thread; a refusal ends the benchmark.
  std::string call(std::string name, std::string args) {
    std::optional<std::pair<bool, std::string>> answer;
    Call c;
    c.name = name;
    c.arguments = std::move(args);
    c.reply.resolve = [&answer](std::string json) { answer.emplace(true, std::move(json)); };
    c.reply.reject = [&answer](std::string error) { answer.emplace(false, std::move(error)); };
    if (!dispatcher->invoke_handler(c)) die(name + " is not a command");
    while (!answer) io.run_one();
    if (!answer->first) die(fmt::format("{} refused: {}", name, answer->second));
    return std::move(answer->second);
  }
};

}  // namespace qb::bench
