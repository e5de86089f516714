// The test bridge: the page bridge over a loopback WebSocket, so that browser tests drive
// the real back end from Chromium. It listens on 127.0.0.1 only and serves the same page
// files, policy and link script over HTTP (the page is http://127.0.0.1:P/#qb-token=T) and
// the bridge at /bridge?token=T, where each message carries an "id" that its answer echoes.
// Its own test operations set the next dialog's answer and emit drag events. Requests
// without the token (401), from a foreign Origin (403) or for a foreign Host (403) are
// refused before the upgrade. It runs on a thread of its own; every member is safe from
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/src/result.h"
#include "desktop/src/host/assets.h"
#include "desktop/src/host/bridge_core.h"
#include "desktop/src/host/page_policy.h"

namespace qb::desktop::host {

struct TestBridgeConfig {
  std::uint16_t port = 0;  // 0: the system chooses
  std::string token;       // at least 32 bytes; never logged
  const AssetTable* assets = nullptr;
  PolicySources policy;  // its bridge port is filled in by the bridge
};

class TestBridge {
 public:
  // Binds 127.0.0.1:port (close-on-exec) and starts serving; `core` must outlive the bridge.
  static Result<std::unique_ptr<TestBridge>> start(BridgeCore& core, TestBridgeConfig config);
  ~TestBridge();
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/"
  std::string address() const;
  // Closes the listener and every connection and joins the thread; idempotent.
  void stop();

  struct Impl;

 private:
  explicit TestBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::desktop::host
