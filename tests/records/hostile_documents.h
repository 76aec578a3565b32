#pragma once
// Documents that outsiders can send, well-formed and hostile, for the
// preview tests and the preview bench.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <QList>
#include <QPainter>
#include <QPdfWriter>

#include <zlib.h>

namespace sylvarin::testing {

// A PDF of the given objects ("1 0 obj" onwards, numbered from 1, object 1
// the catalog), with a correct cross-reference table.
inline QByteArray pdfOfObjects(const QList<QByteArray>& objects) {
  QByteArray body = "%PDF-1.4\n";
  QList<qsizetype> offsets;
  for (qsizetype i = 0; i < objects.size(); ++i) {
    offsets.append(body.size());
    body += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const qsizetype xref = body.size();
  body += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const qsizetype offset : offsets) body += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
  body += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
          QByteArray::number(xref) + "\n%%EOF\n";
  return body;
}

// A PDF of `pages` pages, drawn by Qt's own writer, each with a black bar
// across its upper half; 0 gives a hand-made document whose page tree is
// empty.
inline QByteArray pdfOf(int pages) {
  if (pages == 0) {
    return pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"});
  }
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  {
    QPdfWriter writer(&buffer);
    writer.setResolution(72);
    QPainter painter(&writer);
    for (int i = 0; i < pages; ++i) {
      if (i > 0) writer.newPage();
      painter.fillRect(QRect(0, 0, painter.device()->width(), painter.device()->height() / 2), Qt::black);
    }
  }
  return buffer.data();
}

// A page tree whose /Pages node lists itself among its own kids.
inline QByteArray selfListingPages() {
  return pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [2 0 R] /Count 1 >>"});
}

// Two /Pages nodes, each the other's kid.
inline QByteArray twoLevelCycle() {
  return pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                       "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>"});
}

// One real page under a tree that claims 999,999.
inline QByteArray inflatedCount() {
  return pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 999999 >>",
                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"});
}

// One page whose content stream inflates to `mebibytes` MiB of zeros (a
// flate bomb of about 1 KiB a MiB): at 4 GiB more than the helper may hold.
inline QByteArray flateBombPage(qint64 mebibytes = 4096) {
  // After a full flush the compressor starts afresh, so each further MiB of
  // zeros compresses to the very same bytes: made once, repeated.
  const QByteArray zeros(1 << 20, '\0');
  QByteArray once(1 << 16, '\0');
  z_stream stream{};
  if (deflateInit(&stream, 9) != Z_OK) return {};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
  stream.avail_in = uInt(zeros.size());
  stream.next_out = reinterpret_cast<Bytef*>(once.data());
  stream.avail_out = uInt(once.size());
  const int flushed = deflate(&stream, Z_FULL_FLUSH);
  once.truncate(once.size() - qsizetype(stream.avail_out));
  deflateEnd(&stream);
  if (flushed != Z_OK || once.size() < 3) return {};
  // zlib's header, the repeated MiB, an empty final block and the checksum
  // of that many zeros (its first sum stays 1; the second is the length).
  const quint32 second = quint32((mebibytes << 20) % 65521);
  const quint32 adler = (second << 16) | 1U;
  const char check[4] = {char(adler >> 24), char(adler >> 16), char(adler >> 8), char(adler)};
  const QByteArray deflated = once.left(2) + once.mid(2).repeated(mebibytes) + QByteArray("\x03\x00", 2) +
                              QByteArray(check, 4);
  return pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
                       "<< /Length " + QByteArray::number(deflated.size()) + " /Filter /FlateDecode >>\nstream\n" +
                           deflated + "\nendstream"});
}

// One page (612 × 792 points) whose content stream is `mebibytes` MiB of
// spaces and then, when `drawing`, a black square of 200 points in its
// middle: the library reads through every blank before it meets the
// drawing. At 1 GiB of blanks the library gives up on the stream and draws
// the page empty; a few MiB cost it more work than a page with nothing on
// it ever does.
inline QByteArray blanksThenDrawing(qint64 mebibytes, bool drawing) {
  const QByteArray blanks(1 << 20, ' ');
  const QByteArray tail = drawing ? QByteArray("\n0 0 0 rg 206 296 200 200 re f\n") : QByteArray("\n");
  z_stream stream{};
  if (deflateInit(&stream, 9) != Z_OK) return {};
  QByteArray deflated;
  QByteArray out(1 << 16, '\0');
  const auto feed = [&](const QByteArray& in, int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    stream.avail_in = uInt(in.size());
    int result = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = uInt(out.size());
      result = deflate(&stream, flush);
      deflated += out.left(out.size() - qsizetype(stream.avail_out));
    } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    return result != Z_STREAM_ERROR;
  };
  bool fed = true;
  for (qint64 i = 0; i < mebibytes && fed; ++i) fed = feed(blanks, Z_NO_FLUSH);
  fed = fed && feed(tail, Z_FINISH);
  deflateEnd(&stream);
  if (!fed) return {};
  return pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
                       "<< /Length " + QByteArray::number(deflated.size()) + " /Filter /FlateDecode >>\nstream\n" +
                           deflated + "\nendstream"});
}

// A progressive JPEG of `side` × `side` whose last scan comes `repeats`
// times more: well within the picture bound, small (tens of bytes a scan),
// and each scan is one more pass of the decoder over every block, so a few
// thousand keep it busy for many seconds and more.
inline QByteArray manyScanJpeg(int side = 2000, int repeats = 10000) {
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(QColor(200, 120, 40));
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setProgressiveScanWrite(true);
  if (!writer.write(image)) return {};
  const QByteArray jpeg = buffer.data();
  const auto byte = [&jpeg](qsizetype at) { return quint8(jpeg[at]); };
  // The last scan: its own Huffman tables if they come right before it,
  // then its header and entropy-coded data up to the next marker (a stuffed
  // 0xff00 or a restart marker is part of the data).
  qsizetype scan = -1;
  qsizetype tables = -1;
  qsizetype at = 2;
  while (at + 4 <= jpeg.size() && byte(at) == 0xff && byte(at + 1) != 0xd9) {
    const quint8 marker = byte(at + 1);
    qsizetype next = at + 2 + ((qsizetype(byte(at + 2)) << 8) | byte(at + 3));
    if (marker == 0xda) {
      scan = tables >= 0 ? tables : at;
      tables = -1;
      while (next + 1 < jpeg.size() &&
             !(byte(next) == 0xff && byte(next + 1) != 0 && (byte(next + 1) < 0xd0 || byte(next + 1) > 0xd7))) {
        ++next;
      }
    } else if (marker == 0xc4) {
      if (tables < 0) tables = at;
    } else {
      tables = -1;
    }
    at = next;
  }
  if (scan < 0 || at + 2 > jpeg.size()) return {};
  return jpeg.left(at) + jpeg.mid(scan, at - scan).repeated(repeats) + jpeg.mid(at);
}

}  // namespace sylvarin::testing
