// The searches the clients send to the DAV root: the body of a SEARCH
// request (a DAV basicsearch) read into a query, and the tests that query
// makes of an entry.
//
// The apps search for their photo timeline (images and videos in a range of
// modification times, newest first, a page at a time), favorites, recently
// changed files, names, and one file by its id. A query names its scope (a
// folder of the user's files and how deep below it), a condition, an order
// and a limit. Every property and operator of the condition must be one this
// server knows: a query with anything else is refused whole, so that a
// search it cannot answer gives nothing rather than a wrong answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/types.h"

namespace fh::server::search {

// The properties a condition or an order may name.
enum class Prop {
  kDisplayName,    // d:displayname, the entry's name
  kContentType,    // d:getcontenttype; "httpd/unix-directory" for a folder
  kLastModified,   // d:getlastmodified, and the creation and upload times
  kContentLength,  // d:getcontentlength and oc:size: a file's bytes; none for a folder
  kFileID,         // oc:fileid, and oc:id with the instance id after the digits
  kFavorite,       // oc:favorite: 1 or 0
  kOwner,          // oc:owner-id
  kResourceType,   // d:resourcetype, for is-collection
};

struct Cond {
  enum class Op { kAnd, kOr, kNot, kEq, kLt, kLte, kGt, kGte, kLike, kIsCollection };
  Op op = Op::kAnd;
  // The comparisons: the property and the literal, and the literal as a
  // number where the property is one (a time in Unix seconds).
  Prop prop = Prop::kDisplayName;
  std::string literal{};
  int64_t number = 0;
  // kAnd and kOr: at least one; kNot: exactly one.
  std::vector<Cond> kids{};
};

struct Order {
  Prop prop = Prop::kLastModified;
  bool descending = false;
};

struct Query {
  // The scope's href as sent, "/files/<user>[/<folder>]".
  std::string scope{};
  // 0: the scope itself, 1: its direct entries, -1: every level below it.
  int depth = -1;
  // Nothing: every entry in scope.
  std::optional<Cond> where{};
  // First key first; entries equal under every key stay in path order.
  std::vector<Order> order{};
  // At most this many entries; 0 for no limit of the client's own.
  int64_t limit = 0;
};

// The longest literal a condition may hold, and the most comparisons one
// query may make of an entry; a query beyond either is not understood. Every
// entry in scope may be tested, so these bound what one search can cost.
inline constexpr size_t kMaxLiteral = 256;
inline constexpr size_t kMaxComparisons = 32;

// The query of a SEARCH body. Nothing when the body is not well-formed XML,
// is not a basicsearch, or names a property, operator or literal this server
// does not understand anywhere in its condition or order. Element names are
// compared by local name: the clients do not agree on the namespaces.
std::optional<Query> Parse(std::string_view body);

// What a condition sees of one entry.
struct Item {
  const store::Node* node = nullptr;
  std::string_view name{};  // the last segment of the path the user sees
  std::string_view type{};  // the content type
  bool favorite = false;
  std::string_view instance{};  // the instance id that follows the digits of oc:id
};

// Whether `item` meets `cond`. Comparisons of a property the entry does not
// have (the length of a folder) are false; like compares with % for any run
// and _ for any one character (see Like).
bool Matches(const Cond& cond, const Item& item);

// Whether `a` comes before `b` in the order of `keys`, ties going by path.
bool Before(const std::vector<Order>& keys, const Item& a, const Item& b);

// What the index can narrow the candidates to before each is tested: bounds
// every entry that meets the condition lies within.
struct Bounds {
  std::optional<int64_t> mtimeMin{};  // inclusive
  std::optional<int64_t> mtimeMax{};  // inclusive
  std::optional<int64_t> id{};
  bool favoritesOnly = false;
  // Like patterns (see Like) the whole path matches whenever the name meets
  // the condition.
  std::vector<std::string> pathLike{};
  bool none = false;  // nothing can meet the condition
};
Bounds BoundsOf(const std::optional<Cond>& where);

// Unix seconds of a time literal: decimal seconds, an ISO 8601 date and time
// ("2024-05-01T10:00:00Z", with a fraction and an offset or none, read as
// UTC), or an HTTP date.
std::optional<int64_t> ParseTime(std::string_view text);

// Whether `text` matches the like pattern, ignoring the case of A to Z. A
// backslash makes the character after it stand for itself.
bool Like(std::string_view text, std::string_view pattern);
// `text` as a like pattern that matches exactly that text.
std::string LikeLiteral(std::string_view text);

}  // namespace fh::server::search
