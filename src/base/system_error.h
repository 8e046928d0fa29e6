// The system's error texts as the service writes them after an operation and
// its subject ("open configs/x.toml: no such file or directory").
//
// Pure functions, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tallyport::base {

// The C library's description of errno value `err` with its first letter in
// lower case ("no such file or directory"); "errno N" for a value it has no
// description of.
std::string ErrnoText(int err);

// As ErrnoText(err), but `unknown` for a value the C library has no
// description of.
std::string ErrnoText(int err, std::string_view unknown);

// `message`, the text of a system error as a library words it ("Address
// already in use"), with its first letter in lower case unless the second is
// upper case too, so that a leading acronym stays as it is.
std::string SystemMessageText(std::string_view message);

}  // namespace tallyport::base
