#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/influx.h"
#include "tests/support/process.h"

/// A database that gateways in network namespaces of their own reach (it listens on every
/// address of the test's namespace).
influxOptions databaseForNamespaces();
/// The registry's database setting (a JSON value) that reaches db from such a gateway, through
/// ourAddress.
std::string databaseSettingForNamespaces(const influxServer& db);

/// What sensorgate-board sends for one reading: header, IV, one block.
inline constexpr std::size_t boardFrameSize = 36;

/// A sensorgate-board sending to 127.0.0.1:9000 (a balancer, in whole-system tests), acc 0, 1,
/// 2, … so that each reading can be found in the database.
struct boardRun {
  std::uint16_t id;
  std::unique_ptr<childProcess> process;

  /// key is the raw key; count 0 sends until stopped.
  boardRun(std::uint16_t boardId, const std::string& key, int intervalMs, int count,
           bool reconnect);

  /// Stops an endless board (or waits for one with a count): the frames it sent whole, and its
  /// reconnections.
  std::pair<long, long> finish(bool stop);
};

/// The accelerometer values stored for each board.
std::map<std::string, std::set<long>> storedReadings(const influxServer& db);

/// Waits until the database holds total readings (or they stop coming), and gives what it holds.
std::map<std::string, std::set<long>> settledReadings(const influxServer& db, long total);

/// Bytes the kernel holds for a process in its board connections (port 9000) that it has not
/// read yet, as whole frames of sensorgate-board: what dies with the process.
std::size_t framesInBoardSockets(pid_t pid);

/// Kills gateway (SIGKILL) while its board sockets hold frames, and gives how many they held. It
/// is frozen for a moment first, so that the kernel goes on taking the boards' frames for it and
/// they die with it; the boards are frozen while it dies, so that what its sockets hold is
/// counted at its death (in a real crash the frames on the wire at that instant, a round trip's
/// worth, go too). whileBoardsFrozen runs once it has ended, before the boards go on.
std::size_t killHoldingFrames(childProcess& gateway, std::vector<boardRun>& boards,
                              const std::function<void()>& whileBoardsFrozen = {});

/// What a fleet of boardRuns came to.
struct fleetCount {
  long sent = 0, stored = 0, reconnections = 0;
};

/// Stops every board of the fleet and counts what it sent and what of it the database holds.
fleetCount finishFleet(std::vector<boardRun>& boards, const influxServer& db);
