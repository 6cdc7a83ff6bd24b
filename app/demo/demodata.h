#pragma once

#include <QString>

class Connection;

// The demo store: what scripts/demo lays out, also used by the end-to-end test and the
// start-up benchmark. Every function throws RunError when a step fails.
namespace demo {

// Numbers of the demo vouchers (8 digits, the store's fixed length), per type:
// 1..kUnusedLast unused, up to kUsedLast redeemed at store S002, the rest voided.
inline constexpr int kFixedLen = 8;
inline constexpr int kUnusedLast = 1500;
inline constexpr int kUsedLast = 1800;
inline constexpr int kPerType = 2000;
inline constexpr const char* kStoreID = "S001";
inline constexpr const char* kApid = "QV";

// The store database: schema, stores, parameters, voucher types and vouchers. `count`
// vouchers per type (kPerType by default); parameters StoreID, OPDATE, TKFixedLens.
void fillStore(Connection& cn, int count = kPerType);
// Creates the SQLite store database and fills it; gives its connection text.
QString createStore(const QString& path, int count = kPerType);
// The headquarters database (an empty PostgreSQL database): the same types and vouchers.
void fillHeadquarters(Connection& cn, int count = kPerType);
// The menu (rights) database: a clerk group (redeem only) and a supervisor group (update
// right), users "clerk" and "super", both may run QV318 in application `apid`.
QString createRights(const QString& path, const QString& apid = QString::fromLatin1(kApid));
// Sets one store parameter (inserted when missing).
void setParam(Connection& cn, const QString& id, const QString& value);
// The message catalog, the caption file and ZEDAZOZ.INI of an installation: `root` gets
// bin/ (the program folder: catalog and caption file), DAT/ZEDAZOZ.INI and LOG/.
void layOutInstallation(const QString& root);

}  // namespace demo
