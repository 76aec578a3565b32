#pragma once
// Documents that outsiders can send, well-formed and hostile, for the
// preview tests and the preview bench.
#include <QBuffer>
#include <QByteArray>
#include <QList>
#include <QPainter>
#include <QPdfWriter>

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

}  // namespace sylvarin::testing
