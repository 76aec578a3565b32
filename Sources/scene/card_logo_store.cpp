/*
 * Keeps the byte total in step with the map: an id's old image is subtracted before it is replaced
 * or removed, so trim can compare bytes_ without summing the images.
 */
#include "scene/card_logo_store.h"

namespace sylvarin {

void CardLogoStore::insert(const QString& id, QImage image) {
  if (const auto old = images_.constFind(id); old != images_.constEnd()) bytes_ -= old->sizeInBytes();
  bytes_ += image.sizeInBytes();
  images_.insert(id, std::move(image));
}

void CardLogoStore::remove(const QString& id) {
  if (const auto old = images_.constFind(id); old != images_.constEnd()) bytes_ -= old->sizeInBytes();
  images_.remove(id);
}

void CardLogoStore::clear() {
  images_.clear();
  bytes_ = 0;
}

}  // namespace sylvarin
