// The loopback media server: a listener bound to 127.0.0.1 with a system-chosen port before
// the window exists, and a thread "media-server-runtime" with a runtime of its own (worker
// and blocking threads named "media-server-worker") that accepts connections for the life
// of the process, one task per connection. Nothing of it runs on the main runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/src/result.h"
#include "desktop/src/media_server/context.h"

namespace qb::desktop::media_server {

// A bound, listening, non-blocking IPv4 loopback socket; owns the descriptor.
class MediaListener {
 public:
  MediaListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  MediaListener(MediaListener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  MediaListener& operator=(MediaListener&&) = delete;
  ~MediaListener();
  std::uint16_t port() const { return port_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
  std::uint16_t port_;
};

// Binds "127.0.0.1:0" and logs "Media server bound to port {}".
Result<MediaListener> bind_media_listener();

struct ServerThreads {
  unsigned workers = 32;
  unsigned blocking = 512;  // at most; each starts when work needs it
};

// A blocking thread without work for this long ends.
inline constexpr std::chrono::milliseconds kBlockingThreadIdleLimit{10'000};

class MediaServer {
 public:
  // Starts the thread; the server then accepts until stop() (tests) or the process ends.
  static Result<std::unique_ptr<MediaServer>> start(MediaListener listener, MediaServerContext context,
                                                    ServerThreads threads = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Stops accepting, ends every connection and joins the threads.
  void stop();

  struct Impl;

 private:
  explicit MediaServer(std::uint16_t port);
  std::uint16_t port_;
  std::unique_ptr<Impl> impl_;
};

// The setup step: reads `media:custom_path`, computes the disk-concurrency cap of the media
// root and logs it, gives the context its permits, and starts the server.
Result<std::unique_ptr<MediaServer>> setup_media_server(MediaListener listener, MediaServerContext context,
                                                        ServerThreads threads = {});

}  // namespace qb::desktop::media_server
