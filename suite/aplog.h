#pragma once

#include <QString>
#include <optional>

class Connection;

// One row per business action in xxAPLOG. Failures are recorded in the error file only;
// the caller's operation goes on.
void WriteAPLog(const QString& prog, const QString& action, const QString& msg,
                const std::optional<QString>& remark = std::nullopt);
// The menu program's form of the row (Action, no LogMsg), on the given connection.
void WriteIDMenuLog(const QString& prog, const QString& action, const QString& remark,
                    Connection& cn);
