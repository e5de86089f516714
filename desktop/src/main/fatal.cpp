#include "desktop/src/main/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "base/src/log.h"

namespace qb::desktop {

void fatal_exit(std::string_view text, std::string_view cause) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(text.size()), text.data(),
               static_cast<int>(cause.size()), cause.data());
  std::fflush(stderr);
  // The log writer takes lines up to a couple of milliseconds late; the lines that led here
  // are the ones worth keeping.
  if (auto* logs = log::installed()) logs->flush();
  // Threads of the runtime and the log writer may already run: leaving without running
  // the destructors of objects they use is the only end that cannot race them.
  std::_Exit(kFatalExitStatus);
}

}  // namespace qb::desktop
