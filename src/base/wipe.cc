#include "base/wipe.h"

#include <string.h>

namespace tallyport::base {

void Wipe(std::string& s) {
  // The buffer holds capacity() characters and the terminating zero.
  ::explicit_bzero(s.data(), s.capacity());
  s.clear();
}

}  // namespace tallyport::base
