#pragma once

#include <QString>

// Number of statements in an SQL text: pieces separated by ";" outside string literals,
// quoted names, comments and dollar-quoted bodies, counting only pieces with content.
int countStatements(const QString& sql);
