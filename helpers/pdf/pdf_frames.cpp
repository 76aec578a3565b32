/*
 * Builds and parses the frames as plain byte strings, with no state and no input or output of its
 * own. Reading takes two steps: the header reader bounds the payload length by kind, so a caller
 * can allocate by it, and the payload reader then checks the contents. The readers answer nullopt
 * for whatever breaks a rule, while the builders check nothing and rely on their callers for valid
 * values.
 */
#include "pdf/pdf_frames.h"

#include <cmath>
#include <cstring>

namespace sylvarin::pdf {

namespace {

// Least significant byte first on any machine: 0x01020304 is appended as 04 03 02 01.
void put32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(char((value >> shift) & 0xffu));
}

// Starts from the highest byte and shifts down to the lowest. The caller must have checked that
// four bytes exist from `at`. The cast to an unsigned byte keeps values above 0x7f from spreading
// their sign into the upper bits.
std::uint32_t get32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | std::uint8_t(bytes[at + std::size_t(i)]);
  return value;
}

// Sends the float's bit pattern, so the value arrives exactly; NaN and infinity get through as
// well, and readOutline deals with them.
void putFloat(std::string& out, float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  put32(out, bits);
}

float getFloat(std::string_view bytes, std::size_t at) {
  const std::uint32_t bits = get32(bytes, at);
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Two flag bytes, two zero bytes and the page count.
constexpr std::uint32_t outlineFixed = 8;
constexpr std::uint32_t pageFixed = 8;

// The kind is cast without a check, as the enum's underlying type holds any byte; the callers'
// switches turn unknown kinds away in their default case.
std::optional<Header> readHeader(std::string_view bytes) {
  if (bytes.size() != headerSize) return std::nullopt;
  if (bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0) return std::nullopt;
  return Header{Kind(std::uint8_t(bytes[0])), get32(bytes, 4)};
}

}  // namespace

// Both limits count: 8192 by 4096 is exactly maximumPixels and passes, while 8192 by 4097 fails
// though each side is allowed.
bool sizeAllowed(std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && width <= maximumSide && height <= maximumSide &&
         std::uint64_t(width) * height <= maximumPixels;
}

std::size_t pageBytes(std::uint32_t width, std::uint32_t height) { return std::size_t(width) * height * 4; }

std::string header(Kind kind, std::uint32_t length) {
  std::string out;
  out.push_back(char(kind));
  out.append(3, '\0');
  put32(out, length);
  return out;
}

std::optional<Header> readRequestHeader(std::string_view bytes) {
  const std::optional<Header> read = readHeader(bytes);
  if (!read) return std::nullopt;
  switch (read->kind) {
    case Kind::open:
      if (read->length > maximumDocument) return std::nullopt;
      return read;
    case Kind::render:
      if (read->length != 12) return std::nullopt;
      return read;
    case Kind::picture:
      // The minimum is tested first because the subtraction is unsigned: a length of 4 would
      // otherwise wrap to a huge number. The box is not counted against maximumDocument.
      if (read->length < pictureBoxSize || read->length - pictureBoxSize > maximumDocument) return std::nullopt;
      return read;
    default:
      return std::nullopt;
  }
}

std::optional<RenderRequest> readRender(std::string_view payload) {
  if (payload.size() != 12) return std::nullopt;
  RenderRequest request{get32(payload, 0), get32(payload, 4), get32(payload, 8)};
  // Pages count from zero, so 999 is the highest accepted. Whether the document has that page is
  // for the caller to check.
  if (request.page >= maximumPages || !sizeAllowed(request.width, request.height)) return std::nullopt;
  return request;
}

std::string renderFrame(const RenderRequest& request) {
  std::string out = header(Kind::render, 12);
  put32(out, request.page);
  put32(out, request.width);
  put32(out, request.height);
  return out;
}

std::string pictureFrame(std::uint32_t width, std::uint32_t height, std::string_view bytes) {
  // The length covers the box too: a picture of 100 bytes announces 108.
  std::string out = header(Kind::picture, std::uint32_t(pictureBoxSize + bytes.size()));
  put32(out, width);
  put32(out, height);
  out.append(bytes);
  return out;
}

std::optional<PageSize> readPictureBox(std::string_view payload) {
  if (payload.size() < pictureBoxSize) return std::nullopt;
  const PageSize box{get32(payload, 0), get32(payload, 4)};
  if (!sizeAllowed(box.width, box.height)) return std::nullopt;
  return box;
}

// With 1000 pages this is 8 + 8 * 1000 = 8008 bytes, the same bound readReplyHeader applies.
std::size_t longestOutlineReply() { return outlineFixed + 8 * std::size_t(maximumPages); }

std::size_t longestPageReply() { return pageFixed; }

std::optional<Header> readReplyHeader(std::string_view bytes) {
  const std::optional<Header> read = readHeader(bytes);
  if (!read) return std::nullopt;
  switch (read->kind) {
    case Kind::outline:
      // Only the range is checked here; a length of 12 passes and is refused by readOutline, which
      // knows the page count.
      if (read->length < outlineFixed || read->length > outlineFixed + 8 * maximumPages) return std::nullopt;
      return read;
    case Kind::page:
      if (read->length != pageFixed) return std::nullopt;
      return read;
    case Kind::failed:
      if (read->length != 0) return std::nullopt;
      return read;
    default:
      return std::nullopt;
  }
}

// Sizes are written only for an accepted outline, and there must be exactly pageCount of them, or
// readOutline refuses the frame.
std::string outlineFrame(const Outline& outline) {
  const bool sizes = outline.accepted;
  std::string payload;
  payload.push_back(outline.opened ? 1 : 0);
  payload.push_back(outline.accepted ? 1 : 0);
  payload.append(2, '\0');
  put32(payload, outline.pageCount);
  if (sizes) {
    for (const auto& [width, height] : outline.pageSizes) {
      putFloat(payload, width);
      putFloat(payload, height);
    }
  }
  return header(Kind::outline, std::uint32_t(payload.size())) + payload;
}

std::optional<Outline> readOutline(std::string_view payload) {
  if (payload.size() < outlineFixed) return std::nullopt;
  // Only 0 and 1 are flags; any other byte makes the whole outline invalid.
  const auto flag = [&](std::size_t at) -> std::optional<bool> {
    const std::uint8_t value = std::uint8_t(payload[at]);
    if (value > 1) return std::nullopt;
    return value == 1;
  };
  const std::optional<bool> opened = flag(0);
  const std::optional<bool> accepted = flag(1);
  if (!opened || !accepted || payload[2] != 0 || payload[3] != 0) return std::nullopt;
  Outline outline;
  outline.opened = *opened;
  outline.accepted = *accepted;
  outline.pageCount = get32(payload, 4);
  // An accepted document is an opened one within the rule, and carries one
  // size per page; any other verdict carries none.
  if (outline.accepted && (!outline.opened || outline.pageCount > maximumPages)) return std::nullopt;
  // Three accepted pages need 8 + 24 = 32 bytes. The exact match keeps the loop's reads inside the
  // payload, and the page limit checked above bounds the reservation.
  const std::size_t expected = outlineFixed + (outline.accepted ? 8 * std::size_t(outline.pageCount) : 0);
  if (payload.size() != expected) return std::nullopt;
  if (outline.accepted) {
    outline.pageSizes.reserve(outline.pageCount);
    for (std::size_t at = outlineFixed; at < payload.size(); at += 8) {
      const float width = getFloat(payload, at);
      const float height = getFloat(payload, at + 4);
      // A page of no size or of an absurd one is drawn as a small blank.
      const auto sane = [](float v) { return std::isfinite(v) && v >= 1.0f && v <= 100000.0f; };
      // One bad side replaces both, so 612 by 0 becomes 1 by 1. The entry is kept rather than
      // skipped so that each index still matches its page.
      if (!sane(width) || !sane(height)) outline.pageSizes.emplace_back(1.0f, 1.0f);
      else outline.pageSizes.emplace_back(width, height);
    }
  }
  return outline;
}

std::string pageFrame(std::uint32_t width, std::uint32_t height) {
  std::string out = header(Kind::page, pageFixed);
  put32(out, width);
  put32(out, height);
  return out;
}

std::optional<PageSize> readPage(std::string_view payload) {
  // The exact length also guarantees the eight bytes the two reads below need.
  if (payload.size() != pageFixed) return std::nullopt;
  const PageSize page{get32(payload, 0), get32(payload, 4)};
  if (!sizeAllowed(page.width, page.height)) return std::nullopt;
  return page;
}

// A header alone; readReplyHeader insists on the zero length, so no payload follows.
std::string failedFrame() { return header(Kind::failed, 0); }

}  // namespace sylvarin::pdf
