// Wiping secrets (passwords, keys) from memory once they are no longer
// needed, so that freed or reused storage does not keep them.
//
// Thread safety: the functions touch only their argument; a WipeOnExit
// belongs to the one scope that made it.
#pragma once

#include <string>

namespace tallyport::base {

// Overwrites every byte of `s`'s storage, its whole capacity (also the
// bytes past its size that an earlier, longer value left), with zeros in a
// way the compiler cannot drop, then empties it. The storage is kept.
void Wipe(std::string& s);

// Wipes a string when the scope that holds it ends, on every path out.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { Wipe(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

}  // namespace tallyport::base
