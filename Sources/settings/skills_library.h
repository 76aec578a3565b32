#pragma once

#include "cloud/cloud_client.h"

#include <memory>

namespace sylvarin {

// Placeholder of the settings page's skills library until that subsystem
// lands: bound to a client, empty, and it never loads.
class SkillsLibrary {
 public:
  explicit SkillsLibrary(std::shared_ptr<Cloud> cloud) : cloud_(std::move(cloud)) {}
  const std::shared_ptr<Cloud>& cloud() const { return cloud_; }

 private:
  std::shared_ptr<Cloud> cloud_;
};

}  // namespace sylvarin
