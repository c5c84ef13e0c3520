/*
 * Gives a handler its request's query, form fields, cookies, Basic credentials and body. Body
 * bytes are pulled from the exchange by ReadBody, which ReadAllBody repeats until the end and
 * ParseForm uses for url-encoded bodies. Query and form are parsed on first use and kept in the
 * object without locking.
 */
#include "http/request.h"

#include <algorithm>

#include "http/cookie.h"
#include "http/exchange.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace fh::http {

namespace {

// Whether `e` or an error it wraps has a message that begins with `text`.
bool HasMessagePrefix(const Error& e, std::string_view text) {
  // Errors are told apart by their text alone, so the constants' wording must match the start of
  // the message at some level of the cause chain.
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->message().starts_with(text)) return true;
  }
  return false;
}

}  // namespace

bool IsBodyIncomplete(const Error& e) { return HasMessagePrefix(e, kErrBodyIncompleteText); }
bool IsBodyTooLarge(const Error& e) { return HasMessagePrefix(e, kErrBodyTooLargeText); }

const Values& Request::QueryValues() const {
  if (!query_) query_ = ParseQuery(raw_query_);
  return *query_;
}

Result<size_t> Request::ReadBody(char* buf, size_t n) {
  if (exchange_ == nullptr) return 0;
  return exchange_->ReadBody(buf, n, body_limit_);
}

Result<std::string> Request::ReadAllBody(int64_t max_bytes) {
  int64_t saved = body_limit_;
  // The tighter cap wins: with a limit of 100 already set, a `max_bytes` of 1000 leaves it at 100.
  if (max_bytes >= 0 && (body_limit_ < 0 || max_bytes < body_limit_)) body_limit_ = max_bytes;
  std::string out;
  if (content_length_ > 0) {
    // The announced length is only the client's word, so at most 1 MiB is set aside before bytes
    // arrive.
    out.reserve(static_cast<size_t>(std::min<int64_t>(content_length_, 1 << 20)));
  }
  char buf[16384];
  Status st = Ok();
  for (;;) {
    auto r = ReadBody(buf, sizeof buf);
    if (!r) {
      st = Fail(r.error());
      break;
    }
    if (*r == 0) break;
    out.append(buf, *r);
  }
  // The loop breaks on an error instead of returning, so that the caller's limit is restored on
  // both outcomes.
  body_limit_ = saved;
  if (!st) return Fail(st.error());
  return out;
}

Status Request::ParseForm(int64_t max_bytes) {
  // A failure is kept too, and a different `max_bytes` on a later call has no effect.
  if (form_status_) return *form_status_;
  Status st = Ok();
  if (method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    std::string type = header_.Get("Content-Type");
    std::string_view media = std::string_view(type).substr(0, type.find(';'));
    while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
    while (!media.empty() && media.front() == ' ') media.remove_prefix(1);
    if (EqualsIgnoreAsciiCase(media, "application/x-www-form-urlencoded")) {
      auto body = ReadAllBody(max_bytes);
      if (body) {
        post_form_ = ParseQuery(*body, &st);
      } else {
        st = Fail(body.error());
      }
    }
  }
  // Body fields go in first, so Get finds them before query fields of the same name.
  form_ = post_form_;
  Status queryStatus;
  Values query = ParseQuery(raw_query_, &queryStatus);
  // A body error takes precedence over a malformed query.
  if (st && !queryStatus) st = queryStatus;
  for (const auto& [k, v] : query) form_.Add(k, v);
  form_status_ = st;
  return st;
}

std::string Request::FormValue(std::string_view name) {
  if (!form_status_) (void)ParseForm();
  return form_.Get(name);
}

std::string Request::PostFormValue(std::string_view name) {
  if (!form_status_) (void)ParseForm();
  return post_form_.Get(name);
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [field, value] : header_) {
    if (!EqualsIgnoreAsciiCase(field, "Cookie")) continue;
    for (http::Cookie& c : ParseCookies(value)) {
      if (c.name == name) return std::move(c.value);
    }
  }
  return std::nullopt;
}

std::optional<BasicCredentials> Request::BasicAuth() const {
  // The space belongs to the prefix, so a bare "Basic" is too short and yields nothing.
  constexpr std::string_view kPrefix = "Basic ";
  const std::string* field = header_.Find("Authorization");
  if (field == nullptr) return std::nullopt;
  const std::string_view auth = *field;
  if (auth.size() < kPrefix.size() ||
      !EqualsIgnoreAsciiCase(auth.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = Base64Decode(auth.substr(kPrefix.size()), Base64::kStd);
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace fh::http
