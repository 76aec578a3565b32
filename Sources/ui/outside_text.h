#pragma once

#include <QString>

namespace sylvarin {

// Text that comes from outside (a mail's subject, sender, body or
// attachment name, a chat message) as a view shows it, its own directional
// formatting kept to itself.
//
// The Unicode bidirectional controls let a writer reorder what follows
// them: a right-to-left override (U+202E) draws "gnp.exe" as "exe.png", and
// an embedding or isolate left open runs on into the next line and into
// whatever the view shows after the text. So, line by line:
// - an override becomes an embedding of the same direction: the run keeps
//   its direction, but every character keeps its own, so letters are never
//   drawn mirrored;
// - a terminator that closes nothing the line opened (a PDF or a PDI of its
//   own) is dropped, as it could close something around the text;
// - whatever the line leaves open is closed at its end.
// Text without such controls, nearly all of it, comes back as it is: the
// same string, drawn, copied and read out as before.
//
// This is the form for a view that shows the text on its own: a label, a
// list row, a button. A selectable label gets this form too, never added
// isolates, so what the owner copies is the text shown.
QString confinedText(const QString& outside);

// The confined text, and each of its lines that holds right-to-left
// characters or directional controls set between FSI and PDI (U+2068,
// U+2069): the form for outside text shown inside a line of other text
// ("To: " and a list of names, "Attachments: " and a list of file names),
// so that it neither reorders the words beside it nor takes their
// punctuation and numbers into its own direction. A left-to-right line
// needs no isolate to be drawn as written, and gets none.
QString isolatedText(const QString& outside);

}  // namespace sylvarin
