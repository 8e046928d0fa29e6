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

}  // namespace tallyport::base
