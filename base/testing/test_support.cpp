/*
 * Makes a uniquely named folder and deletes it with its contents on destruction.
 */
#include "base/testing/test_support.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace qb::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qbtest-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so tmpl then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qb::testing
