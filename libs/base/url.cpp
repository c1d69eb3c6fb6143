#include "base/url.h"

#include <algorithm>

#include "base/strings.h"

namespace base {
namespace {

// The parts of a URL that escape differently, as Go's net/url distinguishes them.
enum class Encoding {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment
};

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ShouldEscape(unsigned char c, Encoding mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    // Sub-delimiters, the port colon, IPv6 brackets and the few characters that Parse would
    // refuse escaped stay as they are in a host.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::kPath: return c == '?';
        case Encoding::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent: return true;
        case Encoding::kFragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*': return false;
      default: break;
    }
  }
  return true;
}

Result<std::string> UnescapeMode(std::string_view s, Encoding mode) {
  bool changes = false;  // an escape, or a '+' that stands for a blank
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '+' && mode == Encoding::kQueryComponent) changes = true;
    if (c == '%') {
      changes = true;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(Error::New("invalid URL escape " + Quote(s.substr(i, 3))));
      }
      const std::string_view escape = s.substr(i, 3);
      // A host may escape only non-ASCII bytes, and "%25" that introduces an IPv6 zone.
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && escape != "%25") {
        return Fail(Error::New("invalid URL escape " + Quote(escape)));
      }
      if (mode == Encoding::kZone) {
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (escape != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost)) {
          return Fail(Error::New("invalid URL escape " + Quote(escape)));
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Encoding::kHost || mode == Encoding::kZone) &&
        static_cast<unsigned char>(c) < 0x80 && ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return Fail(Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
    }
    ++i;
  }
  if (!changes) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeMode(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

Error UrlError(std::string_view url, const Error& cause) {
  return Error::WithText("parse " + Quote(url) + ": " + cause.text(), cause);
}

Error UrlError(std::string_view url, std::string reason) {
  return Error::New("parse " + Quote(url) + ": " + reason);
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

// The scheme before ':' when the text starts with one; an empty scheme otherwise. A colon
// first is an error.
bool SplitScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    return true;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // An IP literal, possibly with a zone introduced by "%25".
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Error::New("invalid port " + Quote(colon_port) + " after host"));
    }
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = UnescapeMode(host.substr(0, zone), Encoding::kHost);
      if (!h1) return h1;
      auto h2 = UnescapeMode(host.substr(zone, close - zone), Encoding::kZone);
      if (!h2) return h2;
      auto h3 = UnescapeMode(host.substr(close), Encoding::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Only the last colon is taken for the port, so lists of endpoints such as
    // "h1:2379,h2:2379" are one host text.
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Error::New("invalid port " + Quote(colon_port) + " after host"));
    }
  }
  return UnescapeMode(host, Encoding::kHost);
}

Error ParseAuthority(std::string_view authority, URL& url) {
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  const size_t colon = userinfo.find(':');
  auto user = UnescapeMode(userinfo.substr(0, colon), Encoding::kUserPassword);
  if (!user) return user.error();
  url.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = UnescapeMode(userinfo.substr(colon + 1), Encoding::kUserPassword);
    if (!password) return password.error();
    url.password = std::move(*password);
  }
  return {};
}

std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

bool Query::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::string Query::Get(std::string_view key) const { return Find(key).value_or(std::string()); }

std::optional<std::string> Query::Find(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Query::GetAll(std::string_view key) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : pairs_) {
    if (k == key) values.push_back(v);
  }
  return values;
}

void Query::Add(std::string key, std::string value) {
  pairs_.emplace_back(std::move(key), std::move(value));
}

std::string Query::Encode() const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(pairs_.size());
  for (const auto& p : pairs_) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(p->first);
    out += '=';
    out += QueryEscape(p->second);
  }
  return out;
}

Result<Query> ParseQuery(std::string_view raw) {
  Query query;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      return Fail(Error::New("invalid semicolon separator in query"));
    }
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = UnescapeMode(pair.substr(0, eq), Encoding::kQueryComponent);
    if (!key) return Fail(key.error());
    auto value =
        UnescapeMode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                     Encoding::kQueryComponent);
    if (!value) return Fail(value.error());
    query.Add(std::move(*key), std::move(*value));
  }
  return query;
}

Result<std::string> Unescape(std::string_view text, bool plus_is_space) {
  return UnescapeMode(text, plus_is_space ? Encoding::kQueryComponent : Encoding::kPathSegment);
}

std::string QueryEscape(std::string_view text) {
  return EscapeMode(text, Encoding::kQueryComponent);
}

Result<Query> URL::QueryValues() const { return ParseQuery(raw_query); }

std::string URL::Hostname() const { return std::string(SplitHostPort(host).first); }

std::string URL::Port() const { return std::string(SplitHostPort(host).second); }

std::string URL::Redacted() const {
  if (!password) return String();
  URL shown = *this;
  shown.password = "xxxxx";
  return shown.String();
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    const bool has_user = !user.empty() || password.has_value();
    if ((!scheme.empty() || !host.empty() || has_user) &&
        (!host.empty() || !path.empty() || has_user)) {
      out += "//";
      if (has_user) {
        out += EscapeMode(user, Encoding::kUserPassword);
        if (password) {
          out += ':';
          out += EscapeMode(*password, Encoding::kUserPassword);
        }
        out += '@';
      }
      out += EscapeMode(host, Encoding::kHost);
    }
    const std::string escaped_path = EscapeMode(path, Encoding::kPath);
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read back as a scheme.
      const std::string_view segment =
          std::string_view(escaped_path).substr(0, escaped_path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += escaped_path;
  }
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapeMode(fragment, Encoding::kFragment);
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  const size_t hash = text.find('#');
  const std::string_view raw = text.substr(0, hash);
  URL url;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail(UrlError(raw, "net/url: invalid control character in URL"));
    }
  }
  if (raw == "*") {
    url.path = "*";
  } else {
    std::string_view scheme;
    std::string_view rest;
    if (!SplitScheme(raw, scheme, rest)) return Fail(UrlError(raw, "missing protocol scheme"));
    url.scheme = ToLower(scheme);

    if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
      rest.remove_suffix(1);
    } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
      url.raw_query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }

    bool done = false;
    if (!rest.starts_with('/')) {
      if (!url.scheme.empty()) {
        // A rootless path after a scheme is opaque ("mailto:x@y").
        url.opaque = std::string(rest);
        done = true;
      } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return Fail(UrlError(raw, "first path segment in URL cannot contain colon"));
      }
    }
    if (!done) {
      if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
          rest = authority.substr(slash);
          authority = authority.substr(0, slash);
        }
        if (Error err = ParseAuthority(authority, url)) return Fail(UrlError(raw, err));
      }
      auto path = UnescapeMode(rest, Encoding::kPath);
      if (!path) return Fail(UrlError(raw, path.error()));
      url.path = std::move(*path);
    }
  }
  if (hash != std::string_view::npos) {
    auto fragment = UnescapeMode(text.substr(hash + 1), Encoding::kFragment);
    if (!fragment) return Fail(UrlError(text, fragment.error()));
    url.fragment = std::move(*fragment);
  }
  return url;
}

}  // namespace base
