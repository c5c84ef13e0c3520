/*
 * Turns the XML body of a search into a query and tests entries against it. Parse builds an
 * element tree with readTree, then condOf and orderOf translate its parts, and one part they
 * cannot translate fails the whole parse. BoundsOf loosens the finished condition into ranges for
 * a first selection, Matches gives the exact verdict on one entry, and Before sorts what passed.
 * These later steps rely on shapes condOf has checked, such as a not with exactly one operand.
 */
#include "server/search_query.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>

#include "http/date.h"
#include "server/xml.h"
#include "util/strings.h"

namespace fh::server::search {

namespace {

// A search body as a small tree of elements, each with its local name and
// the character data directly inside it. The limits keep a hostile body of
// a megabyte from building a tree much larger than itself.
constexpr int kMaxDepth = 32;
constexpr size_t kMaxElements = 4096;

// A parent owns its kids through pointers, so an element stays at its address while the vector
// around it grows. readTree depends on this for its stack of open elements.
struct element {
  std::string local;
  std::string text;
  std::vector<std::unique_ptr<element>> kids;

  const element* child(std::string_view name) const {
    for (const auto& k : kids) {
      if (k->local == name) return k.get();
    }
    return nullptr;
  }
};

// Builds the tree under an unnamed root that stands for the document. The back of `open` is the
// innermost element still open, which is where new kids and text go.
std::unique_ptr<element> readTree(std::string_view body) {
  auto root = std::make_unique<element>();
  std::vector<element*> open{root.get()};
  size_t count = 0;
  bool tooBig = false;
  Status s = xml::Tokenize(body, [&](const xml::Token& t) {
    if (tooBig) return;
    switch (t.kind) {
      case xml::Token::Kind::kStart: {
        // The unnamed root counts in open.size(), so 32 nested elements pass and the 33rd is
        // refused. The callback returns nothing to the tokenizer, so it sets tooBig and ignores
        // the tokens that follow.
        if (++count > kMaxElements || open.size() > kMaxDepth) {
          tooBig = true;
          return;
        }
        auto e = std::make_unique<element>();
        e->local = t.name->local;
        element* raw = e.get();
        open.back()->kids.push_back(std::move(e));
        open.push_back(raw);
        break;
      }
      case xml::Token::Kind::kEnd:
        if (open.size() > 1) open.pop_back();
        break;
      case xml::Token::Kind::kText:
        // No entity can be declared, so the text is never more than the body.
        open.back()->text.append(t.text);
        break;
    }
  });
  if (!s || tooBig || root->kids.size() != 1) return nullptr;
  return std::move(root->kids.front());
}

// Several names lead to one property: a creation or upload time is answered with the modification
// time, and size is the same as getcontentlength. A name outside the table gives nothing, which
// fails the query.
std::optional<Prop> propNamed(std::string_view local) {
  struct entry {
    std::string_view name;
    Prop prop;
  };
  static constexpr entry kProps[] = {
      {"displayname", Prop::kDisplayName},
      {"getcontenttype", Prop::kContentType},
      {"getlastmodified", Prop::kLastModified},
      {"creationdate", Prop::kLastModified},
      {"creation_time", Prop::kLastModified},
      {"upload_time", Prop::kLastModified},
      {"getcontentlength", Prop::kContentLength},
      {"size", Prop::kContentLength},
      {"fileid", Prop::kFileID},
      {"id", Prop::kFileID},
      {"favorite", Prop::kFavorite},
      {"owner-id", Prop::kOwner},
      {"resourcetype", Prop::kResourceType},
  };
  for (const entry& e : kProps) {
    if (e.name == local) return e.prop;
  }
  return std::nullopt;
}

// The one property named inside a prop element.
std::optional<Prop> propOf(const element* prop) {
  if (prop == nullptr || prop->kids.size() != 1) return std::nullopt;
  return propNamed(prop->kids.front()->local);
}

std::optional<int64_t> parseInt(std::string_view text) {
  text = TrimBlanks(text);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be the number: "12a" stops before the a, and a value beyond 64 bits sets
  // ec, so both give nothing. A leading minus is read, a leading plus is not.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Fills the literal of a comparison for its property, or fails when the
// property cannot be compared that way or the literal means nothing to it.
bool setLiteral(Cond& c, std::string_view text) {
  if (text.size() > kMaxLiteral) return false;
  const bool ordered = c.op != Cond::Op::kEq && c.op != Cond::Op::kLike;
  switch (c.prop) {
    case Prop::kDisplayName:
    case Prop::kContentType:
    case Prop::kOwner:
      if (ordered) return false;
      // A file name may begin or end with blanks, so the blanks in its literal count. Around a
      // content type or an owner they are trimmed.
      c.literal = c.prop == Prop::kDisplayName ? std::string(text) : std::string(TrimBlanks(text));
      return true;
    case Prop::kLastModified: {
      if (c.op == Cond::Op::kLike) return false;
      std::optional<int64_t> t = ParseTime(text);
      if (!t) return false;
      c.number = *t;
      return true;
    }
    case Prop::kContentLength: {
      if (c.op == Cond::Op::kLike) return false;
      std::optional<int64_t> n = parseInt(text);
      if (!n) return false;
      c.number = *n;
      return true;
    }
    case Prop::kFileID: {
      if (c.op == Cond::Op::kLike) return false;
      // oc:id carries the instance id after the digits; oc:fileid is the
      // number alone. The rest is kept and must be this instance's.
      const std::string_view t = TrimBlanks(text);
      // "42ocabc" splits into number 42 and literal "ocabc". Without a leading digit the number
      // part is empty and parseInt fails, so a negative id is refused too.
      size_t digits = 0;
      while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
      std::optional<int64_t> n = parseInt(t.substr(0, digits));
      if (!n) return false;
      c.number = *n;
      c.literal = std::string(t.substr(digits));
      return c.literal.empty() || c.op == Cond::Op::kEq;
    }
    case Prop::kFavorite: {
      if (c.op == Cond::Op::kLike) return false;
      const std::string v = AsciiLower(TrimBlanks(text));
      if (v == "1" || v == "yes" || v == "true") {
        c.number = 1;
      } else if (v == "0" || v == "no" || v == "false") {
        c.number = 0;
      } else {
        return false;
      }
      return true;
    }
    case Prop::kResourceType:
      return false;  // only is-collection asks about it
  }
  return false;
}

// Translates one element and, by recursion, what is below it. `comparisons` is shared by the whole
// recursion, so the limit holds for the query and not for each branch.
std::optional<Cond> condOf(const element& e, int depth, size_t& comparisons) {
  if (depth > kMaxDepth) return std::nullopt;
  struct opName {
    std::string_view name;
    Cond::Op op;
  };
  static constexpr opName kOps[] = {
      {"and", Cond::Op::kAnd},   {"or", Cond::Op::kOr},
      {"not", Cond::Op::kNot},   {"eq", Cond::Op::kEq},
      {"lt", Cond::Op::kLt},     {"lte", Cond::Op::kLte},
      {"gt", Cond::Op::kGt},     {"gte", Cond::Op::kGte},
      {"like", Cond::Op::kLike}, {"is-collection", Cond::Op::kIsCollection},
  };
  Cond c;
  const auto* known = std::find_if(std::begin(kOps), std::end(kOps),
                                   [&](const opName& o) { return o.name == e.local; });
  if (known == std::end(kOps)) return std::nullopt;
  c.op = known->op;
  switch (c.op) {
    case Cond::Op::kAnd:
    case Cond::Op::kOr:
    case Cond::Op::kNot:
      // An empty and would be true of everything, and Matches takes the front kid of a not without
      // looking, so both shapes are refused here.
      if (e.kids.empty() || (c.op == Cond::Op::kNot && e.kids.size() != 1)) return std::nullopt;
      for (const auto& k : e.kids) {
        std::optional<Cond> sub = condOf(*k, depth + 1, comparisons);
        if (!sub) return std::nullopt;
        c.kids.push_back(std::move(*sub));
      }
      return c;
    case Cond::Op::kIsCollection:
      return e.kids.empty() ? std::optional<Cond>(std::move(c)) : std::nullopt;
    default: {
      if (++comparisons > kMaxComparisons) return std::nullopt;
      const element* literal = e.child("literal");
      std::optional<Prop> prop = propOf(e.child("prop"));
      if (literal == nullptr || !prop || e.kids.size() != 2) return std::nullopt;
      c.prop = *prop;
      if (!setLiteral(c, literal->text)) return std::nullopt;
      return c;
    }
  }
}

std::optional<std::vector<Order>> orderOf(const element* orderby) {
  std::vector<Order> keys;
  if (orderby == nullptr) return keys;
  for (const auto& o : orderby->kids) {
    if (o->local != "order") return std::nullopt;
    std::optional<Prop> prop = propOf(o->child("prop"));
    // compareBy has no ordering for these two properties, so a query that sorts by them is refused
    // here.
    if (!prop || *prop == Prop::kResourceType || *prop == Prop::kOwner) return std::nullopt;
    keys.push_back(Order{.prop = *prop, .descending = o->child("descending") != nullptr});
  }
  return keys;
}

// Days from 1970-01-01 to a date. Years are taken to start in March, which puts the leap day last,
// and are grouped in eras of 400 years with 146097 days each. For 2023-11-14: era 5, yoe 23, doy
// 258, doe 8658, so 730485 + 8658 - 719468 = 19675.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads `n` decimal digits at `at`, moving past them.
std::optional<int> digitsAt(std::string_view s, size_t& at, size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char ch = s[at + i];
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  at += n;
  return v;
}

bool expect(std::string_view s, size_t& at, char ch) {
  if (at >= s.size() || s[at] != ch) return false;
  ++at;
  return true;
}

std::optional<int64_t> parseISO(std::string_view s) {
  size_t at = 0;
  auto y = digitsAt(s, at, 4);
  if (!y || !expect(s, at, '-')) return std::nullopt;
  auto mo = digitsAt(s, at, 2);
  if (!mo || !expect(s, at, '-')) return std::nullopt;
  auto d = digitsAt(s, at, 2);
  if (!d || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  int64_t secs = daysFromCivil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400;
  if (at == s.size()) return secs;
  if (s[at] != 'T' && s[at] != 't' && s[at] != ' ') return std::nullopt;
  ++at;
  auto h = digitsAt(s, at, 2);
  if (!h || !expect(s, at, ':')) return std::nullopt;
  auto mi = digitsAt(s, at, 2);
  if (!mi || *h > 23 || *mi > 59) return std::nullopt;
  int sec = 0;
  if (at < s.size() && s[at] == ':') {
    ++at;
    auto v = digitsAt(s, at, 2);
    if (!v || *v > 60) return std::nullopt;
    sec = *v;
  }
  if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
    ++at;
    const size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // The digits of a fraction are skipped, so the time is cut to whole seconds, but a point with
    // no digit after it is refused.
    if (at == start) return std::nullopt;
  }
  secs += *h * 3600 + *mi * 60 + sec;
  if (at == s.size()) return secs;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size() ? std::optional(secs) : std::nullopt;
  if (s[at] != '+' && s[at] != '-') return std::nullopt;
  const int sign = s[at] == '-' ? -1 : 1;
  ++at;
  auto oh = digitsAt(s, at, 2);
  if (!oh) return std::nullopt;
  int om = 0;
  if (at < s.size()) {
    if (s[at] == ':') ++at;
    auto v = digitsAt(s, at, 2);
    if (!v) return std::nullopt;
    om = *v;
  }
  if (at != s.size() || *oh > 23 || om > 59) return std::nullopt;
  // The text gives local time, so an offset east of UTC is subtracted: 00:13:20+02:00 is 22:13:20
  // UTC on the day before.
  return secs - sign * (*oh * 3600 + om * 60);
}

// The byte length of the UTF-8 character that starts at `at` (1 for a byte
// that starts none).
size_t charLen(std::string_view s, size_t at) {
  // The first byte alone tells the length; the bytes after it are not checked. The min keeps a
  // character cut off by the end of the text from reaching past it. `at` must be inside the text.
  const auto b = static_cast<unsigned char>(s[at]);
  size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(n, s.size() - at);
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

// Bytes compare as unsigned, so those of UTF-8 characters outside ASCII sort after the letters
// even where char is signed. When one text begins the other, the shorter comes first.
int compareFold(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(lowerASCII(a[i]));
    const auto y = static_cast<unsigned char>(lowerASCII(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool compare(Cond::Op op, int64_t have, int64_t want) {
  switch (op) {
    case Cond::Op::kEq:
      return have == want;
    case Cond::Op::kLt:
      return have < want;
    case Cond::Op::kLte:
      return have <= want;
    case Cond::Op::kGt:
      return have > want;
    case Cond::Op::kGte:
      return have >= want;
    default:
      return false;
  }
}

// An equal comparison folds case just when asked to, while Like folds in any case. So eq on a name
// tells "A.txt" from "a.txt", and like does not.
bool text(const Cond& c, std::string_view have, bool fold) {
  if (c.op == Cond::Op::kLike) return Like(have, c.literal);
  return fold ? equalFold(have, c.literal) : have == c.literal;
}

// The sort key of one property: numbers compare as numbers, texts by their
// letters with A to Z folded.
int compareBy(Prop p, const Item& a, const Item& b) {
  auto num = [](int64_t x, int64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  switch (p) {
    case Prop::kDisplayName:
      return compareFold(a.name, b.name);
    case Prop::kContentType:
      return compareFold(a.type, b.type);
    case Prop::kLastModified:
      return num(a.node->Mtime, b.node->Mtime);
    case Prop::kContentLength:
      return num(a.node->IsDir ? -1 : a.node->Size, b.node->IsDir ? -1 : b.node->Size);
    case Prop::kFileID:
      return num(a.node->ID, b.node->ID);
    case Prop::kFavorite:
      return num(a.favorite, b.favorite);
    case Prop::kOwner:
    case Prop::kResourceType:
      return 0;
  }
  return 0;
}

// Collects what every matching entry must satisfy, and descends through and alone: one branch of
// an or, or the inside of a not, need not hold for a match. Leaving out a bound costs more tests
// in Matches; a bound that is too tight would lose results.
void narrow(Bounds& b, const Cond& c) {
  if (c.op == Cond::Op::kAnd) {
    for (const Cond& k : c.kids) narrow(b, k);
    return;
  }
  // Repeated bounds intersect: the first is taken as it is, and a later one counts if it is
  // tighter. Greater than 100 with at least 150 gives 101, then 150.
  auto atLeast = [&](int64_t v) { b.mtimeMin = std::max(b.mtimeMin.value_or(v), v); };
  auto atMost = [&](int64_t v) { b.mtimeMax = std::min(b.mtimeMax.value_or(v), v); };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (c.prop == Prop::kLastModified) {
    switch (c.op) {
      case Cond::Op::kEq:
        atLeast(c.number);
        atMost(c.number);
        break;
      case Cond::Op::kGt:
        // The bounds are inclusive, so greater than 100 becomes at least 101. At the largest value
        // adding one would overflow, and no time can be greater anyway.
        if (c.number == kMax)
          b.none = true;
        else
          atLeast(c.number + 1);
        break;
      case Cond::Op::kGte:
        atLeast(c.number);
        break;
      case Cond::Op::kLt:
        if (c.number == kMin)
          b.none = true;
        else
          atMost(c.number - 1);
        break;
      case Cond::Op::kLte:
        atMost(c.number);
        break;
      default:
        break;
    }
  } else if (c.prop == Prop::kFileID && c.op == Cond::Op::kEq) {
    if (b.id && *b.id != c.number) b.none = true;
    b.id = c.number;
  } else if (c.prop == Prop::kFavorite && c.op == Cond::Op::kEq && c.number == 1) {
    b.favoritesOnly = true;
  } else if (c.prop == Prop::kDisplayName && c.op == Cond::Op::kLike) {
    // The name is the end of the path, after whatever folders.
    b.pathLike.push_back("%" + c.literal);
  } else if (c.prop == Prop::kDisplayName && c.op == Cond::Op::kEq) {
    // Escaping keeps a % or _ of the name from acting as a wildcard. The pattern ignores case and
    // allows any prefix, so it lets through more than eq does; Matches settles it.
    b.pathLike.push_back("%" + LikeLiteral(c.literal));
  }
}

}  // namespace

std::optional<Query> Parse(std::string_view body) {
  std::unique_ptr<element> root = readTree(body);
  if (!root || root->local != "searchrequest") return std::nullopt;
  const element* basic = root->child("basicsearch");
  if (basic == nullptr) return std::nullopt;
  Query q;
  if (const element* from = basic->child("from")) {
    const element* scope = from->child("scope");
    if (scope == nullptr) return std::nullopt;
    if (const element* href = scope->child("href")) q.scope = std::string(TrimBlanks(href->text));
    if (const element* depth = scope->child("depth")) {
      const std::string d = AsciiLower(TrimBlanks(depth->text));
      if (d == "0") {
        q.depth = 0;
      } else if (d == "1") {
        q.depth = 1;
      } else if (d != "infinity") {
        return std::nullopt;
      }
    }
  }
  if (const element* where = basic->child("where")) {
    if (where->kids.size() > 1) return std::nullopt;
    if (where->kids.size() == 1) {
      size_t comparisons = 0;
      std::optional<Cond> c = condOf(*where->kids.front(), 0, comparisons);
      if (!c) return std::nullopt;
      q.where = std::move(*c);
    }
  }
  std::optional<std::vector<Order>> order = orderOf(basic->child("orderby"));
  if (!order) return std::nullopt;
  q.order = std::move(*order);
  if (const element* limit = basic->child("limit")) {
    const element* n = limit->child("nresults");
    std::optional<int64_t> v = n != nullptr ? parseInt(n->text) : std::nullopt;
    if (!v || *v < 0) return std::nullopt;
    q.limit = *v;
  }
  return q;
}

bool Matches(const Cond& c, const Item& item) {
  const store::Node& n = *item.node;
  switch (c.op) {
    case Cond::Op::kAnd:
      return std::all_of(c.kids.begin(), c.kids.end(),
                         [&](const Cond& k) { return Matches(k, item); });
    case Cond::Op::kOr:
      return std::any_of(c.kids.begin(), c.kids.end(),
                         [&](const Cond& k) { return Matches(k, item); });
    case Cond::Op::kNot:
      return !Matches(c.kids.front(), item);
    case Cond::Op::kIsCollection:
      return n.IsDir;
    default:
      break;
  }
  switch (c.prop) {
    case Prop::kDisplayName:
      return text(c, item.name, false);
    case Prop::kContentType:
      return text(c, item.type, true);
    case Prop::kOwner:
      return text(c, n.Owner, false);
    case Prop::kLastModified:
      return compare(c.op, n.Mtime, c.number);
    case Prop::kContentLength:
      // False for a folder under each operator, so a not around it is true of folders.
      return !n.IsDir && compare(c.op, n.Size, c.number);
    case Prop::kFileID:
      if (!c.literal.empty() && c.literal != item.instance) return false;
      return compare(c.op, n.ID, c.number);
    case Prop::kFavorite:
      return compare(c.op, item.favorite ? 1 : 0, c.number);
    case Prop::kResourceType:
      return false;
  }
  return false;
}

bool Before(const std::vector<Order>& keys, const Item& a, const Item& b) {
  for (const Order& k : keys) {
    const int c = compareBy(k.prop, a, b);
    // The first key that tells the entries apart decides, and descending turns round that key
    // alone. The tie break below stays ascending, by owner and then path.
    if (c != 0) return k.descending ? c > 0 : c < 0;
  }
  if (a.node->Owner != b.node->Owner) return a.node->Owner < b.node->Owner;
  return a.node->Path < b.node->Path;
}

Bounds BoundsOf(const std::optional<Cond>& where) {
  Bounds b;
  if (where) narrow(b, *where);
  // Checked after the whole condition is read: greater than 5 with less than 6 gives a minimum of
  // 6 and a maximum of 5. Equal bounds still leave one second.
  if (b.mtimeMin && b.mtimeMax && *b.mtimeMin > *b.mtimeMax) b.none = true;
  return b;
}

std::optional<int64_t> ParseTime(std::string_view text) {
  text = TrimBlanks(text);
  // Plain numbers come first, so "20231114" is a count of seconds. "2023-11-14" fails here because
  // parseInt stops at the first hyphen, and goes on to the ISO form.
  if (std::optional<int64_t> n = parseInt(text)) return n;
  if (std::optional<int64_t> iso = parseISO(text)) return iso;
  return http::ParseHTTPDate(text);
}

std::string LikeLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool Like(std::string_view s, std::string_view p) {
  // Greedy matching with one point to come back to: the last % seen. A later
  // % makes every earlier choice final, so this never backtracks further.
  size_t si = 0, pi = 0;
  // starP is the pattern position just after the last %, and starS is where the text after that
  // run is being tried. npos means there is no % to return to.
  size_t starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '%') {
      starP = ++pi;
      starS = si;
    } else if (pi < p.size() && p[pi] == '_') {
      // Steps over a whole UTF-8 character, so the two bytes of é take one _.
      si += charLen(s, si);
      ++pi;
    } else if (pi + 1 < p.size() && p[pi] == '\\' && lowerASCII(p[pi + 1]) == lowerASCII(s[si])) {
      ++si;  // an escaped %, _ or backslash stands for itself
      pi += 2;
    } else if (pi < p.size() && p[pi] != '\\' && lowerASCII(p[pi]) == lowerASCII(s[si])) {
      ++si;
      ++pi;
    } else if (starP != std::string_view::npos) {
      // Lengthens the run of the last % by one character and tries the rest again. For "aaab" and
      // "%a%a%b" the last % first covers nothing, b fails against the third a, the run takes that
      // a, and b matches.
      pi = starP;
      starS += charLen(s, starS);
      si = starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  // With the text used up, the pattern may have nothing left but %, so an empty text matches "%"
  // and "exact" does not match the pattern "exactly".
  return pi == p.size();
}

}  // namespace fh::server::search
