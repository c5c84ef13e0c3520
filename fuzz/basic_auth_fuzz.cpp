// Basic credentials: the Authorization field read off a request as the
// server reads it, and the base64 codec in its four forms.
//
// The input is the field's value.
#include <optional>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "http/request.h"
#include "util/crypto.h"
#include "util/strings.h"
#include "wire.h"

namespace {

using namespace fh;

constexpr Base64 kForms[] = {Base64::kStd, Base64::kRawStd, Base64::kUrl, Base64::kRawUrl};

std::string RequestWith(std::string_view authorization) {
  return "GET /remote.php/dav/files/alice/ HTTP/1.1\r\nHost: h\r\nAuthorization: " +
         std::string(authorization) + "\r\n\r\n";
}

// The credentials a request with this Authorization value carries: none when
// the request is refused or has none.
std::optional<http::BasicCredentials> CredentialsOf(std::string_view authorization,
                                                    std::string* field) {
  std::optional<http::BasicCredentials> out;
  fuzz::ServeWire(RequestWith(authorization), fuzz::Wire{.max_requests = 1},
                  [&](http::ResponseWriter&, http::Request& r, std::string*) {
                    out = r.BasicAuth();
                    if (field != nullptr) *field = r.Header().Get("Authorization");
                  });
  return out;
}

void CheckBase64(std::string_view s) {
  for (Base64 form : kForms) {
    const std::string enc = Base64Encode(s, form);
    FH_FUZZ_CHECK(Base64Decode(enc, form) == s);
    // What decodes is written back in a form that decodes the same.
    if (std::optional<std::string> dec = Base64Decode(s, form)) {
      FH_FUZZ_CHECK(Base64Decode(Base64Encode(*dec, form), form) == dec);
      FH_FUZZ_CHECK(Base64Encode(*dec, form).size() == s.size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  CheckBase64(value);

  std::string field;
  std::optional<http::BasicCredentials> creds = CredentialsOf(value, &field);
  if (!creds) return 0;
  FH_FUZZ_CHECK(EqualsIgnoreAsciiCase(std::string_view(field).substr(0, 6), "Basic "));
  FH_FUZZ_CHECK(creds->user.find(':') == std::string::npos);
  // What a client makes of the same credentials reads back the same.
  std::optional<http::BasicCredentials> again =
      CredentialsOf("Basic " + Base64Encode(creds->user + ":" + creds->password), nullptr);
  FH_FUZZ_CHECK(again && again->user == creds->user && again->password == creds->password);
  return 0;
}
