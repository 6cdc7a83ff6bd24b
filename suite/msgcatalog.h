#pragma once

#include <QString>
#include <optional>

// The message catalog: texts looked up by message ID in a small local database (table Msg,
// MsgID -> MsgText), so that a store can change their wording.

// Opens the catalog named by the "IDMSG" setting (default "IDMSG.MDB") in the program folder.
bool InitMsgDB();
// The text of the ID with "%%1".."%%3" replaced; the ID itself when it is not in the catalog.
QString LocalMsg(const QString& msgId, const std::optional<QString>& v1 = std::nullopt,
                 const std::optional<QString>& v2 = std::nullopt,
                 const std::optional<QString>& v3 = std::nullopt);
QString IDMSG(const QString& msgId, const std::optional<QString>& v1 = std::nullopt,
              const std::optional<QString>& v2 = std::nullopt,
              const std::optional<QString>& v3 = std::nullopt);
// Closes the catalog (tests, and before the file is rebuilt).
void closeMsgDB();

// The catalog's text source shipped with the program (ID, tab, text per line).
QString defaultMsgCatalogSource();
// Builds a catalog file (replacing it) from a text source. Throws RunError.
void buildMsgCatalog(const QString& sourceText, const QString& catalogPath);
