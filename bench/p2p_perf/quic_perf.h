// The perf exchange of p2p_perf over QUIC: our client against our server, both through the
// swarm on 127.0.0.1. Upload and download rates in bytes per second.
#pragma once

#include <cstddef>
#include <utility>

#include "base/src/runtime.h"

qb::Task<std::pair<double, double>> quic_ours_to_ours(boost::asio::any_io_executor ex, std::size_t total);
