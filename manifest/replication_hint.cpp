/*
 * Composes lines of advice from a binary-log position and the server it belongs to, connecting to
 * nothing. DescribeBinaryLog words the position, and the rest is built around it as statements
 * ready to copy.
 */
#include "manifest/replication_hint.h"

#include "text/sql_text.h"

std::vector<std::string> ReplicationHint(const BinaryLogPosition& position, const ServerFacts& server) {
  // In the other two states file and position hold no coordinates to build statements from.
  if (position.state != BinaryLogPosition::State::kRecorded) {
    return {"The backup's snapshot: " + DescribeBinaryLog(position) +
            "; there is nothing to start a replica or a point-in-time recovery from"};
  }
  const std::string at = std::to_string(position.position);
  std::vector<std::string> lines = {
      "The backup's snapshot: " + DescribeBinaryLog(position) + " of " + server.hostname + ":" +
          std::to_string(server.port) + " (server_id " + std::to_string(server.serverId) + ")",
      "To make this server its replica from there (not run; set the account first):"};
  std::string source = "MASTER_HOST = " + QuoteStringLiteral(server.hostname) +
                       ", MASTER_PORT = " + std::to_string(server.port) +
                       ", MASTER_USER = '...', MASTER_PASSWORD = '...'";
  if (position.gtidPosition.empty()) {
    lines.push_back("  CHANGE MASTER TO " + source + ", MASTER_LOG_FILE = " + QuoteStringLiteral(position.file) +
                    ", MASTER_LOG_POS = " + at + ";");
  } else {
    // Comes before START SLAVE because MASTER_USE_GTID = slave_pos makes the replica begin from
    // this variable, which is why no log file or offset is named.
    lines.push_back("  SET GLOBAL gtid_slave_pos = " + QuoteStringLiteral(position.gtidPosition) + ";");
    lines.push_back("  CHANGE MASTER TO " + source + ", MASTER_USE_GTID = slave_pos;");
  }
  lines.push_back("  START SLAVE;");
  lines.push_back("For a point-in-time recovery, replay the source's binary log from there:");
  // The start position applies to the first log named; later logs are read from their beginning.
  lines.push_back("  mariadb-binlog --start-position=" + at + " " + position.file + " [the logs after it] | mariadb");
  return lines;
}
