// What a restore says at its end about where the backup's snapshot stands in
// its server's binary log: the statements that make the target a replica
// from there, and how to replay the log for a point-in-time recovery. They
// are shown, never run: the account, the moment and the target are the
// DBA's choice.
#pragma once

#include <string>
#include <vector>

#include "manifest/manifest.h"

// The lines to show for the backup's coordinates, taken by server: one line
// when the position is unknown or the server wrote no binary log;
// otherwise the position, the statements (SET GLOBAL gtid_slave_pos and
// CHANGE MASTER TO ... MASTER_USE_GTID = slave_pos; without a GTID
// position, MASTER_LOG_FILE and MASTER_LOG_POS) and the mariadb-binlog
// command that replays from it.
std::vector<std::string> ReplicationHint(const BinaryLogPosition& position, const ServerFacts& server);
