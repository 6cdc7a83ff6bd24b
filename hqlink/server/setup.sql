-- Prepares a PostgreSQL server for qhq-server: the database "QHQ", its tables, and a login
-- that can do exactly what the server's statement policy lets stores do, and nothing more.
-- Run as a database superuser:
--   psql -v ON_ERROR_STOP=1 -v password='...' -f setup.sql
-- Optional: -v login=NAME (default qhq_server), -v connections=N (default 20),
--           -v database=NAME (default QHQ),
--           -v schema=PATH (the table script, relative to this file; default voucher.sql).
\set ON_ERROR_STOP on
\if :{?password}
\else
    \echo 'setup.sql: give the login a password: psql -v password=... -f setup.sql'
    \quit
\endif
\if :{?login}
\else
    \set login qhq_server
\endif
\if :{?connections}
\else
    \set connections 20
\endif
\if :{?database}
\else
    \set database QHQ
\endif
\if :{?schema}
\else
    \set schema voucher.sql
\endif

-- The login: a limit on sessions (db_workers of every instance, plus room for a restart) and
-- a time limit that holds even if the server's own setting is lost.
CREATE ROLE :"login" LOGIN PASSWORD :'password' CONNECTION LIMIT :connections;
ALTER ROLE :"login" SET statement_timeout = '30s';
ALTER ROLE :"login" SET idle_in_transaction_session_timeout = '60s';

CREATE DATABASE :"database" ENCODING 'UTF8' TEMPLATE template0;
\connect :database
\ir :schema

-- Nobody but the named logins gets in; no temporary tables, no new objects.
REVOKE ALL ON DATABASE :"database" FROM PUBLIC;
GRANT CONNECT ON DATABASE :"database" TO :"login";
REVOKE ALL ON SCHEMA public FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO :"login";

-- What the default policy allows: changes on tk_i, queries on the system's tables.
GRANT SELECT, INSERT, UPDATE, DELETE ON tk_i TO :"login";
GRANT USAGE ON SEQUENCE tk_i_rno_seq TO :"login";
GRANT SELECT ON xxPARAM, xxCODE, xxAPLOG, store TO :"login";
