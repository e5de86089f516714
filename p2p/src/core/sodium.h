// libsodium start-up: called before any use of its primitives; safe from any thread.
#pragma once

namespace qb::p2p {
void ensure_sodium();
}
