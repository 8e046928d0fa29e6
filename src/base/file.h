// Reading a whole file into memory, with the service's error texts.
//
// Reentrant; safe to call from any thread (it blocks on the file system).
#pragma once

#include <string>

#include "base/error.h"

namespace tallyport::base {

// The bytes of the file at `path`. Fails with "open PATH: REASON" when it
// cannot be opened (a path holding a NUL byte gives "invalid argument") and
// "read PATH: REASON" when reading fails, REASON as ErrnoText words it.
Result<std::string> ReadFile(const std::string& path);

// A regular file's bytes and permission bits.
struct RegularFile {
  std::string bytes;
  unsigned mode = 0;  // the permission bits of st_mode (07777)
};

// The bytes and permission bits of the regular file at `path`. The file is
// opened without blocking and checked with fstat before anything is read,
// so that a FIFO or a device cannot hold the caller. Fails as ReadFile does,
// and with "PATH is not a regular file but a KIND" for anything else, KIND
// one of "directory", "FIFO", "character device", "block device", "socket".
Result<RegularFile> ReadRegularFile(const std::string& path);

}  // namespace tallyport::base
