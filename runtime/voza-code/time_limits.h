#pragma once

#include <QJsonObject>
#include <QString>

namespace voza {

// How long this program waits on the world, in milliseconds. Read from
// VOZA_HOME/settings.json; a missing or unusable value (not an integer from
// 1 to 86,400,000) keeps its default:
//   modelProviders.openai[0].generationConfig.connectTimeoutMs     30 s
//   modelProviders.openai[0].generationConfig.firstByteTimeoutMs   300 s
//   modelProviders.openai[0].generationConfig.idleTimeoutMs        300 s
//   mcp.requestTimeoutMs                                           60 s
//   mcp.toolCallTimeoutMs                                          1800 s
// The first-byte and idle bounds are generous because a local model may think
// for minutes before it writes; a tool call may hold a command of up to 15
// minutes and the owner's answer to a permission request.
struct Limits {
  // Until the connection (and its TLS handshake) stands and the request went out.
  qint64 connectMs = 30'000;
  // From the sent request to the first byte of the answer.
  qint64 firstByteMs = 300'000;
  // The longest pause between two reads of an answer under way.
  qint64 idleMs = 300'000;
  // An MCP server's answer to its handshake and tool listing.
  qint64 mcpRequestMs = 60'000;
  // An MCP server's answer to one tool call.
  qint64 toolCallMs = 1'800'000;

  static Limits from(const QJsonObject& settings);
};

// "30 seconds", "0.5 seconds", "1 second".
QString seconds(qint64 milliseconds);

}  // namespace voza
