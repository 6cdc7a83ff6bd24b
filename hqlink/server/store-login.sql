-- Gives a store that reaches headquarters' database directly (not through qhq-server) a login
-- of its own, held to the same rights on rows as the server's stores: it may change only what
-- is free or its own, under its own store id. Run as a database superuser after setup.sql:
--   psql -v ON_ERROR_STOP=1 -v store=S001 -v password='...' -f store-login.sql
-- Optional: -v login=NAME (default qhq_store_ and the store id in lower case),
--           -v database=NAME (default QHQ), -v connections=N (default 4).
-- Running it again for the same login sets its password and store again. To take a store's
-- login away: DROP ROLE the login, and delete its row from qhq_store_login.
-- The store's settings: HQDBUser = the login, HQDBPassword = the password.
\set ON_ERROR_STOP on
\if :{?store}
\else
    \echo 'store-login.sql: name the store: psql -v store=S001 -v password=... -f store-login.sql'
    DO $$ BEGIN RAISE EXCEPTION 'store-login.sql: nothing done'; END $$;
\endif
\if :{?password}
\else
    \echo 'store-login.sql: give the login a password: psql -v password=... -f store-login.sql'
    DO $$ BEGIN RAISE EXCEPTION 'store-login.sql: nothing done'; END $$;
\endif
\if :{?database}
\else
    \set database QHQ
\endif
\if :{?connections}
\else
    \set connections 4
\endif
\if :{?login}
\else
    SELECT 'qhq_store_' || lower(:'store') AS login \gset
\endif
SELECT :'store' ~ '^[A-Za-z0-9_-]{1,10}$' AS store_ok \gset
\if :store_ok
\else
    \echo 'store-login.sql: a store id is 1 to 10 letters, digits, _ or -'
    DO $$ BEGIN RAISE EXCEPTION 'store-login.sql: nothing done'; END $$;
\endif

SELECT NOT EXISTS (SELECT FROM pg_roles WHERE rolname = :'login') AS new_login \gset
\if :new_login
CREATE ROLE :"login" LOGIN;
\endif
-- A store's login is nothing but a store: the rights of qhq_store, the same limits as the
-- server's login.
ALTER ROLE :"login" LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE INHERIT NOREPLICATION
    CONNECTION LIMIT :connections PASSWORD :'password';
SET client_min_messages = warning;
GRANT qhq_store TO :"login";
RESET client_min_messages;
ALTER ROLE :"login" SET statement_timeout = '30s';
ALTER ROLE :"login" SET idle_in_transaction_session_timeout = '60s';
ALTER ROLE :"login" SET temp_file_limit = '1GB';
ALTER ROLE :"login" SET work_mem = '4MB';
GRANT CONNECT ON DATABASE :"database" TO :"login";

\connect :database
INSERT INTO qhq_store_login (Login, StoreID) VALUES (:'login', :'store')
    ON CONFLICT (Login) DO UPDATE SET StoreID = EXCLUDED.StoreID;
