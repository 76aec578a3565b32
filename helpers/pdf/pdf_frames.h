#pragma once
// The frames the application and sylvarin-pdf exchange over the helper's
// standard input and output. Plain C++ on both sides, so that the two agree
// byte for byte; nothing here trusts the other side.
//
// A frame is an 8-byte header (kind, three zero bytes, payload length as a
// little-endian 32-bit number) and its payload. The application sends one
// "open" with the whole document, then any number of "render"s; the helper
// answers each with one frame: "outline" for the open, "page" or "failed"
// for a render. A helper started for a picture (--picture) takes one
// "picture" instead (the box it is shown in, then the picture's bytes) and
// answers it with a "page" holding the decoded picture, or "failed" for
// bytes that do not decode. The two are joined by a Unix stream socket: a page frame
// carries only the page's size, and its pixels come in a memory file of
// their own passed with the frame's bytes (SCM_RIGHTS), sealed by the helper
// (`pageSeals`) before it is passed, which the application maps as it is.
// No other frame carries a descriptor.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sylvarin::pdf {

enum class Kind : std::uint8_t { open = 1, render = 2, picture = 3, outline = 0x81, page = 0x82, failed = 0x83 };

constexpr std::size_t headerSize = 8;
// The largest document the application hands over.
constexpr std::uint32_t maximumDocument = 256u << 20;
// The page-count rule: a document of more pages is refused (one of none is
// fine).
constexpr std::uint32_t maximumPages = 1000;
// A drawn page: no side above 8192 pixels and at most 32 megapixels
// (128 MiB of ARGB), whatever the view asks.
constexpr std::uint32_t maximumSide = 8192;
constexpr std::uint64_t maximumPixels = 32ull << 20;
// A page the library worked on for longer than this (processor time of the
// drawing) and that came back with nothing on it was cut short: the library
// gives up on a content stream past its own bound on a stream's size (1 GiB
// decoded) and draws the page as if it were empty. A page with nothing on it
// costs next to nothing to draw. Passed to the helper with --blank-work.
constexpr std::uint32_t blankPageWorkMilliseconds = 250;
constexpr std::uint32_t longestBlankPageWork = 600000;

struct Header {
  Kind kind;
  std::uint32_t length;
};

struct RenderRequest {
  std::uint32_t page = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The helper's verdict on a document. `pageCount` is the library's count
// whether or not it was accepted; `pageSizes` (in points, one per page) only
// for an accepted document.
struct Outline {
  bool opened = false;   // the library opened the bytes as a PDF
  bool accepted = false; // opened, and within the page-count rule
  std::uint32_t pageCount = 0;
  std::vector<std::pair<float, float>> pageSizes;
};

// A drawn page's frame; its memory file holds width * height * 4 bytes,
// premultiplied ARGB in native order, rows back to back.
struct PageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What a page's memory file is sealed against: shrinking (which would make
// the mapping's reads fault), growing, and writing (no one can change the
// pixels once passed, nor keep a writable mapping of them).
constexpr int pageSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

bool sizeAllowed(std::uint32_t width, std::uint32_t height);
// The bytes of a page of that size (within the bound: at most 128 MiB).
std::size_t pageBytes(std::uint32_t width, std::uint32_t height);

std::string header(Kind kind, std::uint32_t length);

// The helper's request reader: a header it may act on (a request kind, a
// length within that kind's bound), and a render's payload.
std::optional<Header> readRequestHeader(std::string_view bytes);
std::optional<RenderRequest> readRender(std::string_view payload);
std::string renderFrame(const RenderRequest& request);

// A picture request: the box in pixels the picture is fitted into (within
// the bound on a page's size, which its decoded picture then keeps), ahead
// of the picture's bytes.
constexpr std::size_t pictureBoxSize = 8;
std::string pictureFrame(std::uint32_t width, std::uint32_t height, std::string_view bytes);
// The box at the front of a picture request's payload.
std::optional<PageSize> readPictureBox(std::string_view payload);

// The application's reply reader: a header of a reply kind, each of its
// own bounded size.
std::optional<Header> readReplyHeader(std::string_view bytes);
// The longest reply that can answer an open, and a render: a reader
// allocates no more than the request it sent can be answered with.
std::size_t longestOutlineReply();
std::size_t longestPageReply();
std::string outlineFrame(const Outline& outline);
std::optional<Outline> readOutline(std::string_view payload);
std::string pageFrame(std::uint32_t width, std::uint32_t height);
std::optional<PageSize> readPage(std::string_view payload);
std::string failedFrame();

}  // namespace sylvarin::pdf
