// Fuzzes the JSON reader with arbitrary request bodies, as complete and as
// cut-short bodies. Besides crashes and sanitizer reports: every failure text
// has one of the documented forms, every field holds valid UTF-8 (also after
// a failed decode), and a body read successfully both ways gives the same
// fields.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "json/reader.h"

namespace {

using tallyport::fuzz::IsValidUtf8;

bool HasKnownForm(const std::string& text) {
  return text == "EOF" || text == "unexpected EOF" || text.starts_with("invalid character '") ||
         text == "json: nesting depth exceeds 10000" || text.starts_with("json: cannot unmarshal ");
}

struct Record {
  std::string email = "unset-email";
  std::string password = "unset-password";
  std::string kelvin = "unset-kelvin";
};

tallyport::base::Status Decode(std::string_view body, bool truncated, Record& r) {
  // "k" also matches the KELVIN SIGN form of its name.
  const std::array<tallyport::json::StringField, 3> fields = {{
      {"email", &r.email},
      {"password", &r.password},
      {"k", &r.kelvin},
  }};
  return tallyport::json::DecodeRecord(body, truncated, "request", fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Record whole;
  Record cut;
  const auto whole_status = Decode(body, false, whole);
  const auto cut_status = Decode(body, true, cut);
  for (const auto* status : {&whole_status, &cut_status}) {
    if (!status->has_value()) TP_FUZZ_CHECK(HasKnownForm(status->error().Text()));
  }
  // Strings are decoded whole before they are stored, so even the fields a
  // failed decode leaves behind are valid UTF-8.
  for (const Record* r : {&whole, &cut}) {
    TP_FUZZ_CHECK(IsValidUtf8(r->email));
    TP_FUZZ_CHECK(IsValidUtf8(r->password));
    TP_FUZZ_CHECK(IsValidUtf8(r->kelvin));
  }
  if (whole_status && cut_status) {
    TP_FUZZ_CHECK(whole.email == cut.email);
    TP_FUZZ_CHECK(whole.password == cut.password);
    TP_FUZZ_CHECK(whole.kelvin == cut.kelvin);
  }
  return 0;
}
