-- Store tables that start-up upgrades (older layouts: narrow columns, no OldVIPNo).
CREATE TABLE MATLIST (
    MatID VARCHAR(20) NOT NULL PRIMARY KEY,
    MatName VARCHAR(60),
    MatType VARCHAR(10)
);

CREATE TABLE vippointi (
    RNo INTEGER PRIMARY KEY AUTOINCREMENT,
    VIPNo VARCHAR(15),
    Points NUMERIC(12, 2),
    FileDate DATETIME
);

CREATE TABLE vcardlog (
    RNo INTEGER PRIMARY KEY AUTOINCREMENT,
    CardNo VARCHAR(20),
    LogMsg VARCHAR(255),
    FileDate DATETIME
);
