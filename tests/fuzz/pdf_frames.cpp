// The document helper's request reader and the application's reply reader
// (helpers/pdf/pdf_frames), over the input read as a stream of frames.
// Invariants: a request header is accepted only for a request kind within its
// bound; an accepted render asks for an existing page index of the rule and a
// size within the helper's bound, and encodes back to the very bytes read; an
// accepted picture's box is within that bound and the request encodes back; an
// accepted outline carries one size per page and at most the rule's pages,
// each size finite and positive; an accepted page frame names a size within
// the bound and encodes back to the very bytes read (its pixels come apart,
// in a memory file).
#include "fuzz_support.h"
#include "pdf/pdf_frames.h"

#include <cmath>
#include <string>
#include <string_view>

using namespace sylvarin;

namespace {

void requests(std::string_view input) {
  while (input.size() >= pdf::headerSize) {
    const std::string_view head = input.substr(0, pdf::headerSize);
    input.remove_prefix(pdf::headerSize);
    const std::optional<pdf::Header> header = pdf::readRequestHeader(head);
    if (!header) return;
    fuzz::check(header->kind == pdf::Kind::open || header->kind == pdf::Kind::render ||
                    header->kind == pdf::Kind::picture,
                "a request kind");
    if (header->kind == pdf::Kind::open) fuzz::check(header->length <= pdf::maximumDocument, "a document within bound");
    if (header->kind == pdf::Kind::render) fuzz::check(header->length == 12, "a render of 12 bytes");
    if (header->kind == pdf::Kind::picture) {
      fuzz::check(header->length >= pdf::pictureBoxSize && header->length - pdf::pictureBoxSize <= pdf::maximumDocument,
                  "a box and a picture within bound");
    }
    // Documents are skipped as far as the input goes (their bytes are the
    // library's to judge, in the confined helper).
    if (input.size() < header->length) return;
    const std::string_view payload = input.substr(0, header->length);
    input.remove_prefix(header->length);
    if (header->kind == pdf::Kind::picture) {
      const std::optional<pdf::PageSize> box = pdf::readPictureBox(payload);
      if (!box) continue;
      fuzz::check(pdf::sizeAllowed(box->width, box->height), "a box within bound");
      fuzz::check(pdf::pictureFrame(box->width, box->height, payload.substr(pdf::pictureBoxSize)) ==
                      std::string(head) + std::string(payload),
                  "encodes back");
      continue;
    }
    if (header->kind != pdf::Kind::render) continue;
    const std::optional<pdf::RenderRequest> render = pdf::readRender(payload);
    if (!render) continue;
    fuzz::check(render->page < pdf::maximumPages, "an existing page index");
    fuzz::check(pdf::sizeAllowed(render->width, render->height), "a size within bound");
    fuzz::check(pdf::renderFrame(*render) == std::string(head) + std::string(payload), "encodes back");
  }
}

void replies(std::string_view input) {
  if (input.size() < pdf::headerSize) return;
  const std::optional<pdf::Header> header = pdf::readReplyHeader(input.substr(0, pdf::headerSize));
  if (!header) return;
  const std::string_view payload = input.substr(pdf::headerSize, header->length);
  if (payload.size() != header->length) return;
  if (header->kind == pdf::Kind::outline) {
    const std::optional<pdf::Outline> outline = pdf::readOutline(payload);
    if (!outline) return;
    if (outline->accepted) {
      fuzz::check(outline->opened, "accepted only when opened");
      fuzz::check(outline->pageCount <= pdf::maximumPages, "within the page rule");
      fuzz::check(outline->pageSizes.size() == outline->pageCount, "one size per page");
      for (const auto& [width, height] : outline->pageSizes)
        fuzz::check(std::isfinite(width) && std::isfinite(height) && width >= 1 && height >= 1, "a sane size");
    } else {
      fuzz::check(outline->pageSizes.empty(), "no sizes unless accepted");
    }
  } else if (header->kind == pdf::Kind::page) {
    fuzz::check(header->length == pdf::longestPageReply(), "a page frame of its one size");
    const std::optional<pdf::PageSize> page = pdf::readPage(payload);
    if (!page) return;
    fuzz::check(pdf::sizeAllowed(page->width, page->height), "a page within bound");
    fuzz::check(pdf::pageFrame(page->width, page->height) == std::string(input.substr(0, pdf::headerSize + header->length)),
                "encodes back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  requests(input);
  replies(input);
  return 0;
}
