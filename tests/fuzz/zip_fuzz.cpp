// libFuzzer harness for src/domain/zip_directory.h, the check every
// checkpoint's zip directory passes before any reader looks inside. Each
// input is a whole file. Anything but a clean ZipError or a directory whose
// records lie in order inside the file, in its folder, each found by its own
// name, is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "domain/zip_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zip_directory::Directory d;
  try {
    d = zip_directory::read_directory(data, size);
  } catch (const zip_directory::ZipError&) {
    return 0;
  }
  uint64_t end = 0;
  for (const zip_directory::Entry& e : d.entries) {
    if (e.offset < end || e.offset > size || e.size > size - e.offset) std::abort();
    if (d.find(e.name) != &e || e.name.compare(0, d.folder.size(), d.folder) != 0) std::abort();
    end = e.offset + e.size;
  }
  return 0;
}
