-- Changes headquarters has not taken yet, oldest first (Seq), sent again until it answers.
CREATE TABLE tk_outbox (
    Seq BIGSERIAL PRIMARY KEY,
    Created TIMESTAMP,
    TKType VARCHAR(10),
    TKNo VARCHAR(30),
    Statement TEXT NOT NULL,
    Attempts INTEGER NOT NULL DEFAULT 0,
    LastError VARCHAR(1000)
);
