-- The suite's menu (rights) database.
CREATE TABLE ID_GRP (
    GrpID VARCHAR(10) NOT NULL PRIMARY KEY,
    GrpName VARCHAR(40),
    Remark VARCHAR(255)
);

CREATE TABLE ID_USER (
    GrpID VARCHAR(10),
    UserID VARCHAR(20) NOT NULL PRIMARY KEY,
    UserName VARCHAR(40),
    UserPwd VARCHAR(40),
    LoginWS VARCHAR(30),
    PwdUpdDate TIMESTAMP,
    FreezeDate TIMESTAMP,
    Remark VARCHAR(255)
);

CREATE TABLE ID_RIGHT (
    GrpID VARCHAR(10) NOT NULL,
    APID VARCHAR(10) NOT NULL,
    ProgID VARCHAR(20) NOT NULL,
    RFlag VARCHAR(1),
    AFlag VARCHAR(1),
    DFlag VARCHAR(1),
    UFlag VARCHAR(1),
    QFlag VARCHAR(1),
    PFlag VARCHAR(1),
    CFlag VARCHAR(1),
    Remark VARCHAR(255),
    PRIMARY KEY (GrpID, APID, ProgID)
);

CREATE TABLE xxAPLOG (
    RNo SERIAL PRIMARY KEY,
    UserID VARCHAR(20),
    LoginWS VARCHAR(30),
    ProgID VARCHAR(20),
    ActionID VARCHAR(40),
    Action VARCHAR(40),
    LogMsg VARCHAR(1000),
    Remark VARCHAR(1000),
    FileDate TIMESTAMP
);
