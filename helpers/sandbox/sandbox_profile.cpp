/*
 * Turns a sandbox profile's text into a SandboxProfile by consuming it from left to right, so the
 * pieces must come in one fixed order. Small take functions each check the front of a shared
 * string_view and advance it past what they accept. The parser alternates them between fixed text
 * and quoted paths, and gives up at the first mismatch. Paths that the text repeats must agree
 * everywhere they appear. Each string is decoded, then written out again and compared with its
 * source, which leaves one accepted spelling per path.
 */
#include "sandbox_profile.h"

#include "workspace/sandbox_profile_text.h"

#include <cstdint>

namespace sylvarin::sandbox {

namespace {

namespace text = SandboxProfileText;

// Consumes `expected` only on a full match; otherwise `rest` is untouched, so a caller may try it
// as an optional piece. substr clamps to the text left, so input that is too short simply compares
// unequal.
bool take(std::string_view& rest, std::string_view expected) {
  if (rest.substr(0, expected.size()) != expected) return false;
  rest.remove_prefix(expected.size());
  return true;
}

bool startsWith(std::string_view rest, std::string_view prefix) { return rest.substr(0, prefix.size()) == prefix; }

// Expects a code point already known to be a non-surrogate of at most 0x10FFFF, since nothing is
// checked here. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Reads four hexadecimal digits of either case, most significant first: "00e9" gives 0xE9. `rest`
// advances only when all four are valid.
std::optional<std::uint32_t> hex4(std::string_view& rest) {
  if (rest.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = rest[i];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= std::uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f') value |= std::uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= std::uint32_t(c - 'A' + 10);
    else return std::nullopt;
  }
  rest.remove_prefix(4);
  return value;
}

// One UTF-8 sequence at the front of `rest`, validated (shortest form, no
// surrogates, at most U+10FFFF), copied to `out`.
bool takeUtf8(std::string_view& rest, std::string& out) {
  // Reading byte 0 requires a non-empty `rest`; takeJsonString checks that before calling.
  const auto byte = [&](std::size_t i) { return std::uint8_t(rest[i]); };
  const std::uint8_t b0 = byte(0);
  std::size_t length;
  std::uint32_t c;
  if (b0 < 0x80) {
    length = 1;
    // Leads C0 and C1 are left out because they could only begin overlong forms of ASCII, so
    // length 2 needs no minimum check later.
    c = b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    c = b0 & 0x07;
  } else {
    return false;
  }
  if (rest.size() < length) return false;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return false;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // The lead byte alone cannot rule these out: ED A0 80 is well formed bit by bit but decodes to
  // the surrogate 0xD800, and E0 80 80 decodes to 0, far below the three-byte minimum.
  if ((length == 3 && c < 0x800) || (length == 4 && c < 0x10000) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return false;
  }
  out.append(rest.substr(0, length));
  rest.remove_prefix(length);
  return true;
}

// A path that can name a location: absolute, no NUL.
std::optional<std::string> takePath(std::string_view& rest) {
  std::optional<std::string> path = takeJsonString(rest);
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::optional<std::string> takeSubpath(std::string_view& rest) {
  if (!take(rest, text::subpathOpen)) return std::nullopt;
  std::optional<std::string> path = takePath(rest);
  if (!path || !take(rest, ")")) return std::nullopt;
  return path;
}

// The READ piece: the fixed system folders, then the workspace and the runtime.
std::optional<std::vector<std::string>> takeRead(std::string_view& rest) {
  std::vector<std::string> read;
  // The last two rounds have no fixed text to match: index systemRead.size() is the workspace and
  // the next one the runtime. A successful result therefore has exactly systemRead.size() + 2
  // entries, which parseSandboxProfile relies on when indexing.
  for (std::size_t i = 0; i < text::systemRead.size() + 2; ++i) {
    if (i > 0 && !take(rest, " ")) return std::nullopt;
    std::optional<std::string> path = takeSubpath(rest);
    if (!path) return std::nullopt;
    if (i < text::systemRead.size() && *path != text::systemRead[i]) return std::nullopt;
    read.push_back(std::move(*path));
  }
  return read;
}

bool hasControlCharacter(std::string_view path) {
  for (const char c : path) {
    // Without the cast, a signed char would make every byte from 0x80 up negative, and any
    // non-ASCII path would count as having a control character.
    if (std::uint8_t(c) < 32 || c == 127) return true;
  }
  return false;
}

// The one form the application's writer (Qt's JSON writer) gives a string:
// quotes and backslashes escaped, the control characters as \b \t \n \f \r
// or \u00xx (lower-case hexadecimal), everything else as it is.
std::string writtenForm(std::string_view decoded) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : decoded) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (std::uint8_t(c) < 0x20) {
          out += "\\u00";
          out += digits[std::uint8_t(c) >> 4];
          out += digits[std::uint8_t(c) & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Works on a copy, `cursor`, so a failure leaves `rest` where it was. Decoding accepts every JSON
// escape first; the comparison at the end then narrows that to the writer's spelling.
std::optional<std::string> takeJsonString(std::string_view& rest) {
  std::string_view cursor = rest;
  if (!take(cursor, "\"")) return std::nullopt;
  std::string out;
  while (true) {
    if (cursor.empty()) return std::nullopt;
    const char c = cursor.front();
    if (c == '"') {
      cursor.remove_prefix(1);
      break;
    }
    if (std::uint8_t(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      if (!takeUtf8(cursor, out)) return std::nullopt;
      continue;
    }
    cursor.remove_prefix(1);
    if (cursor.empty()) return std::nullopt;
    const char e = cursor.front();
    cursor.remove_prefix(1);
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::optional<std::uint32_t> unit = hex4(cursor);
        if (!unit) return std::nullopt;
        std::uint32_t code = *unit;
        // A low surrogate is valid only as the second half of a pair, which the next branch
        // consumes together with its high half.
        if (code >= 0xDC00 && code <= 0xDFFF) return std::nullopt;
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (!take(cursor, "\\u")) return std::nullopt;
          std::optional<std::uint32_t> low = hex4(cursor);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Such a
          // pair still fails the final comparison, because writtenForm puts that character out as
          // raw UTF-8.
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        appendUtf8(out, code);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // Any other spelling of the same string ("\/", "\u0041", upper-case
  // hexadecimal) is valid JSON, but no profile the application writes has it.
  const std::string_view literal = rest.substr(0, rest.size() - cursor.size());
  // `literal` includes both quotes, as writtenForm's result does, so the two compare directly.
  // `rest` must not move before this point, since the literal is measured from its old start.
  if (literal != writtenForm(out)) return std::nullopt;
  rest = cursor;
  return out;
}

// The '/' required after the prefix keeps siblings apart: "/a/b" lies inside "/a", but "/ab" does
// not. This compares text only, with no symlinks or ".." resolved.
bool pathsOverlap(std::string_view a, std::string_view b) {
  const auto inside = [](std::string_view inner, std::string_view outer) {
    if (outer == "/") return true;
    return inner.size() > outer.size() && inner.substr(0, outer.size()) == outer && inner[outer.size()] == '/';
  };
  return a == b || inside(a, b) || inside(b, a);
}

std::optional<SandboxProfile> parseSandboxProfile(std::string_view rest) {
  SandboxProfile profile;

  if (!take(rest, text::head)) return std::nullopt;
  std::optional<std::vector<std::string>> read = takeRead(rest);
  if (!read || !take(rest, text::afterRead)) return std::nullopt;
  std::optional<std::vector<std::string>> mapped = takeRead(rest);
  // The mapping list must repeat the read list in content and order. The comparison has to precede
  // the move out of `read` below.
  if (!mapped || *mapped != *read || !take(rest, text::afterMapExecutable)) return std::nullopt;
  profile.read = std::move(*read);
  profile.workspace = profile.read[text::systemRead.size()];
  profile.runtime = profile.read[text::systemRead.size() + 1];
  // takePath refuses only NUL, so an escaped line feed or a raw DEL would still be in the decoded
  // workspace here.
  if (hasControlCharacter(profile.workspace)) return std::nullopt;

  std::optional<std::string> written = takeSubpath(rest);
  // The writable folder is not stored separately; it must be the workspace already taken from the
  // read list.
  if (!written || *written != profile.workspace || !take(rest, text::afterWrite)) return std::nullopt;

  // At least one protected location: a policy always has its own.
  do {
    std::optional<std::string> path = takeSubpath(rest);
    if (!path) return std::nullopt;
    // A space after a path commits to another one, so a trailing space makes the next takeSubpath
    // fail.
    profile.protectedPaths.push_back(std::move(*path));
  } while (take(rest, " "));
  if (!take(rest, text::afterProtected)) return std::nullopt;

  // Read-only lines joined by line feeds; none leaves an empty line.
  if (startsWith(rest, text::readOnlyOpen)) {
    while (true) {
      if (!take(rest, text::readOnlyOpen)) return std::nullopt;
      std::optional<std::string> path = takePath(rest);
      if (!path || !take(rest, text::readOnlyClose)) return std::nullopt;
      profile.readOnly.push_back(std::move(*path));
      // Checked before the line feed is taken, because the text that follows the last read-only
      // line ends the list. After a line feed, another read-only line is mandatory.
      if (startsWith(rest, text::beforeWorkspaceEntry)) break;
      if (!take(rest, "\n")) return std::nullopt;
    }
  }

  if (!take(rest, text::beforeWorkspaceEntry)) return std::nullopt;
  std::optional<std::string> entry = takePath(rest);
  if (!entry || *entry != profile.workspace || !take(rest, text::tail)) return std::nullopt;

  // Compares all the remaining text rather than a prefix, so anything after the network piece is
  // refused too. With nothing left, `network` keeps its default of false.
  if (rest == text::network) {
    profile.network = true;
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  return profile;
}

}  // namespace sylvarin::sandbox
