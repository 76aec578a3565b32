#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace sylvarin {

// The owner's choice of model service, model and project folder for the local
// agent, kept per account as "agent.json".
struct AgentConfiguration {
  QString serviceURL;
  QString model;
  QString workspace;

  static constexpr int maximumModelLength = 200;  // user-perceived characters

  // Throws SylvarinError::message with the first rule that fails, in order:
  // service URL, model, protected locations, existing workspace folder.
  void validate() const;

  // Compact JSON with exactly the three string members.
  QByteArray toJson() const;
  // The configuration, or nothing when the bytes are not a JSON object whose
  // three members are all strings (other members are ignored).
  static std::optional<AgentConfiguration> fromJson(const QByteArray& json);

  friend bool operator==(const AgentConfiguration&, const AgentConfiguration&) = default;
};

// Writes `settings` (AgentConfiguration::toJson) as "agent.json" in the
// account folder `root` with the crash-safe private-file writer. A refused
// write throws SylvarinError::message naming the file and what to check,
// not the writer's shared text, which blames the local agent.
void writeAgentSettings(const QByteArray& settings, const QString& root);

namespace AgentConfigurationRules {
// The service URL rule on its own, checked on the raw text: the scheme and host
// are compared exactly as written, so "HTTPS://" or "http://LOCALHOST" fail.
bool isAcceptedServiceURL(const QString& text);
}  // namespace AgentConfigurationRules

}  // namespace sylvarin
