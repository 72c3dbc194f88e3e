#pragma once
// The schema and the statements both backends run, in PostgreSQL's "$n" placeholder form (the
// SQLite backend reads them as "?n"). Parameterised only: no value is ever spliced into SQL.
#include <array>
#include <string_view>

namespace zel::server::sql {

// A migration that begins with this is SQLite's alone: PostgreSQL records its version and runs
// nothing.
inline constexpr std::string_view kSqliteOnly = "-- SQLite only\n";

// Migration n (1-based) brings the schema from version n-1 to n. Never edit a released entry;
// append a new one. "BIGSERIAL PRIMARY KEY" (an id the database counts up) is SQLite's
// "INTEGER PRIMARY KEY" there (sqliteSchema).
inline constexpr std::array<std::string_view, 10> kMigrations = {
    "CREATE TABLE phones ("
    " phone TEXT PRIMARY KEY,"
    " code TEXT NOT NULL DEFAULT '',"
    " code_expires BIGINT NOT NULL DEFAULT 0,"
    " last_send BIGINT NOT NULL DEFAULT 0,"
    " send_day BIGINT NOT NULL DEFAULT 0,"
    " day_sends BIGINT NOT NULL DEFAULT 0,"
    " failures BIGINT NOT NULL DEFAULT 0,"
    " locked INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE client_sends ("
    " client TEXT NOT NULL,"
    " day BIGINT NOT NULL,"
    " sends BIGINT NOT NULL DEFAULT 0,"
    " PRIMARY KEY (client, day));"
    "CREATE TABLE bindings ("
    " phone TEXT PRIMARY KEY,"
    " secret TEXT NOT NULL,"
    " device TEXT NOT NULL,"
    " platform TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " bound_at BIGINT NOT NULL,"
    " last_step BIGINT);"
    "CREATE TABLE seen_signatures ("
    " sign TEXT PRIMARY KEY,"
    " expires BIGINT NOT NULL);"
    "CREATE INDEX seen_signatures_expires ON seen_signatures (expires);",
    // Lockouts that end and grow; phone rows that can be pruned. A lock from before stays until
    // an operator lifts it, as it did.
    "ALTER TABLE phones ADD COLUMN lockouts BIGINT NOT NULL DEFAULT 0;"
    "ALTER TABLE phones ADD COLUMN locked_until BIGINT NOT NULL DEFAULT 0;"
    "ALTER TABLE phones ADD COLUMN last_seen BIGINT NOT NULL DEFAULT 0;"
    "UPDATE phones SET locked_until = 9223372036854775807, locked = 0 WHERE locked <> 0;"
    "UPDATE phones SET last_seen = last_send;"
    "CREATE INDEX phones_last_seen ON phones (last_seen);",
    // A binding found by any spelling of its phone (the key of rows from before is filled at
    // start, see Store::rekeyPhones); the accounts of the relying parties: a user name to a phone.
    "ALTER TABLE bindings ADD COLUMN phone_key TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX bindings_phone_key ON bindings (phone_key);"
    "CREATE TABLE accounts ("
    " user_name TEXT PRIMARY KEY,"
    " phone TEXT NOT NULL,"
    " phone_key TEXT NOT NULL);",
    // The audit trail: one row per event (ServerEvent), read in the order written, pruned by age.
    "CREATE TABLE audit ("
    " id BIGSERIAL PRIMARY KEY,"
    " at BIGINT NOT NULL,"
    " event TEXT NOT NULL,"
    " phone TEXT NOT NULL,"
    " phone_key TEXT NOT NULL,"
    " client TEXT NOT NULL,"
    " key_id TEXT NOT NULL,"
    " user_name TEXT NOT NULL,"
    " device TEXT NOT NULL,"
    " platform TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " version TEXT NOT NULL);"
    "CREATE INDEX audit_at ON audit (at);"
    "CREATE INDEX audit_phone_key ON audit (phone_key, id);",
    // The re-binding holds (rebind_hold_s): until when a phone key's new binding waits.
    "CREATE TABLE rebind_holds ("
    " phone_key TEXT PRIMARY KEY,"
    " hold_until BIGINT NOT NULL);",
    // Wrong codes at the verification are counted apart from wrong activations, so that nobody
    // who can only reach the activation locks a bound phone's logins. A lock in force stays in
    // force on both.
    "ALTER TABLE phones ADD COLUMN verify_failures BIGINT NOT NULL DEFAULT 0;"
    "ALTER TABLE phones ADD COLUMN verify_lockouts BIGINT NOT NULL DEFAULT 0;"
    "ALTER TABLE phones ADD COLUMN verify_locked_until BIGINT NOT NULL DEFAULT 0;"
    "UPDATE phones SET verify_locked_until = locked_until WHERE locked_until > 0;",
    // The step of the activation code that made a binding: a repeat of that very activation is
    // the one still answered as a success once the verification code is consumed.
    "ALTER TABLE bindings ADD COLUMN bound_step BIGINT;",
    // The relying parties' events waiting for delivery to events_url (EventSender).
    "CREATE TABLE event_queue ("
    " seq BIGSERIAL PRIMARY KEY,"
    " id TEXT NOT NULL UNIQUE,"
    " body TEXT NOT NULL,"
    " created_at BIGINT NOT NULL,"
    " attempts BIGINT NOT NULL DEFAULT 0,"
    " next_at BIGINT NOT NULL);"
    "CREATE INDEX event_queue_next_at ON event_queue (next_at);",
    // The replay cache's age also on the monotonic clock of the machine that wrote the row
    // (`clock` its boot id, `mono_expires` the second of that clock at which the row's time is
    // up): a wall clock that stepped ahead and back again prunes no row still within the window.
    // Rows from before keep theirs on the wall clock alone.
    "ALTER TABLE seen_signatures ADD COLUMN clock TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE seen_signatures ADD COLUMN mono_expires BIGINT NOT NULL DEFAULT 0;",
    // SQLite: the trail's index by phone leaves out the verifications, each of which landed on
    // a random page of it (with a million bindings, a quarter of the verification's rate). A
    // phone's verifications are a chain instead: each verify-ok row holds the id of its
    // binding's one before (prev_id), the binding the latest (audit_head, on the row each
    // verification writes anyway), and the unbound row the latest of the binding it removed.
    // The trail already written is chained by phone key.
    "-- SQLite only\n"
    "ALTER TABLE audit ADD COLUMN prev_id BIGINT NOT NULL DEFAULT 0;"
    "ALTER TABLE bindings ADD COLUMN audit_head BIGINT NOT NULL DEFAULT 0;"
    "UPDATE audit SET prev_id = COALESCE((SELECT MAX(o.id) FROM audit o "
    "WHERE o.phone_key = audit.phone_key AND o.event = 'verify-ok' AND o.id < audit.id), 0) "
    "WHERE event IN ('verify-ok', 'unbound');"
    "UPDATE bindings SET audit_head = COALESCE((SELECT MAX(o.id) FROM audit o "
    "WHERE o.phone_key = bindings.phone_key AND o.event = 'verify-ok'), 0);"
    "DROP INDEX audit_phone_key;"
    "CREATE INDEX audit_phone_key ON audit (phone_key, id) WHERE event <> 'verify-ok';",
};

inline constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)";
inline constexpr std::string_view kSelectVersion =
    "SELECT COALESCE(MAX(version), 0) FROM schema_version";
inline constexpr std::string_view kInsertVersion =
    "INSERT INTO schema_version (version) VALUES ($1)";

inline constexpr std::string_view kInsertPhone =
    "INSERT INTO phones (phone) VALUES ($1) ON CONFLICT (phone) DO NOTHING";
inline constexpr std::string_view kSelectPhone =
    "SELECT code, code_expires, last_send, send_day, day_sends, failures, lockouts, locked_until, "
    "last_seen FROM phones WHERE phone = $1";
inline constexpr std::string_view kUpdatePhone =
    "UPDATE phones SET code = $2, code_expires = $3, last_send = $4, send_day = $5, "
    "day_sends = $6, failures = $7, lockouts = $8, locked_until = $9, last_seen = $10 "
    "WHERE phone = $1";
inline constexpr std::string_view kPrunePhones =
    "DELETE FROM phones WHERE last_seen < $1 AND locked_until <= $2 "
    "AND verify_locked_until <= $2";
inline constexpr std::string_view kInsertClient =
    "INSERT INTO client_sends (client, day) VALUES ($1, $2) ON CONFLICT (client, day) DO NOTHING";
inline constexpr std::string_view kSelectClient =
    "SELECT sends FROM client_sends WHERE client = $1 AND day = $2";
inline constexpr std::string_view kUpdateClient =
    "UPDATE client_sends SET sends = $3 WHERE client = $1 AND day = $2";
inline constexpr std::string_view kPruneClients = "DELETE FROM client_sends WHERE day < $1";
inline constexpr std::string_view kUpsertBinding =
    "INSERT INTO bindings (phone, secret, device, platform, model, version, bound_at, last_step, "
    "phone_key, bound_step) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $8) ON CONFLICT (phone) "
    "DO UPDATE SET secret = excluded.secret, device = excluded.device, "
    "platform = excluded.platform, model = excluded.model, version = excluded.version, "
    "bound_at = excluded.bound_at, last_step = excluded.last_step, "
    "phone_key = excluded.phone_key, bound_step = excluded.bound_step";
// $1 a phone's exact text: its binding's secret, time and the step of the activation code that
// made it (the binding's first accepted step, kept as bound_step).
inline constexpr std::string_view kBoundActivation =
    "SELECT secret, bound_at, bound_step FROM bindings WHERE phone = $1";

// $1 the wall clock's second, $2 this machine's monotonic clock, $3 its second.
inline constexpr std::string_view kPruneSignatures =
    "DELETE FROM seen_signatures WHERE expires < $1 AND (clock <> $2 OR mono_expires < $3)";
inline constexpr std::string_view kInsertSignature =
    "INSERT INTO seen_signatures (sign, expires, clock, mono_expires) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (sign) DO NOTHING";

// $1 a phone's text, $2 its key: of the bindings of the key (another spelling of the number may
// be bound by another token), the one of that exact text, else the latest; with the key's lockout.
// An empty key finds nothing.
inline constexpr std::string_view kVerifyState =
    "SELECT b.phone, b.secret, b.last_step, COALESCE(p.verify_failures, 0), "
    "COALESCE(p.verify_locked_until, 0) FROM bindings b LEFT JOIN phones p ON p.phone = $2 "
    "WHERE b.phone_key = $2 AND $2 <> '' "
    "ORDER BY b.phone = $1 DESC, b.bound_at DESC, b.phone LIMIT 1";
// $1 a user name: the binding of the account's phone, as kVerifyState finds it, with the lockout
// of its key (the last column).
inline constexpr std::string_view kVerifyUserState =
    "SELECT b.phone, b.secret, b.last_step, COALESCE(p.verify_failures, 0), "
    "COALESCE(p.verify_locked_until, 0), a.phone_key FROM accounts a "
    "JOIN bindings b ON b.phone_key = a.phone_key "
    "LEFT JOIN phones p ON p.phone = a.phone_key WHERE a.user_name = $1 AND a.phone_key <> '' "
    "ORDER BY b.phone = a.phone DESC, b.bound_at DESC, b.phone LIMIT 1";
// $1 the bound phone's text, $2 the step, $3 the key, $4 now.
inline constexpr std::string_view kAcceptStep =
    "UPDATE bindings SET last_step = $2 WHERE phone = $1 "
    "AND (last_step IS NULL OR last_step < $2) "
    "AND NOT EXISTS (SELECT 1 FROM phones WHERE phone = $3 AND verify_locked_until > $4)";
// A verification's success clears its key's verification failures and lockout (never the
// activation's: those guard the pending code, not the binding).
inline constexpr std::string_view kClearFailures =
    "UPDATE phones SET verify_failures = 0, verify_lockouts = 0, verify_locked_until = 0 "
    "WHERE phone = $1 "
    "AND (verify_failures <> 0 OR verify_lockouts <> 0 OR verify_locked_until <> 0)";
// A wrong code at the verification, counted for the key $1 at $2 (seconds) only while its
// verification is not locked, in one statement (the phone's row made when missing): the
// count that reaches $3 (lockout_failures) locks the verification for $4 (lockout_base_s)
// doubled for each lockout before, at most $5 (lockout_max_s), and starts the count again.
// Returns the count and the lock's end when the failure was counted, no row when the key was
// locked: whatever runs in parallel in however many processes, at most $3 wrong codes are
// answered as such between a lock's end and the next lock (or a success).
inline constexpr std::string_view kCountVerifyFailure =
    "INSERT INTO phones AS p (phone, last_seen, verify_failures, verify_lockouts, "
    "verify_locked_until) VALUES ($1, CAST($2 AS BIGINT), "
    "CASE WHEN 1 >= CAST($3 AS BIGINT) THEN 0 ELSE 1 END, "
    "CASE WHEN 1 >= CAST($3 AS BIGINT) THEN 1 ELSE 0 END, "
    "CASE WHEN 1 >= CAST($3 AS BIGINT) THEN CAST($2 AS BIGINT) + CAST($4 AS BIGINT) ELSE 0 END) "
    "ON CONFLICT (phone) DO UPDATE SET last_seen = CAST($2 AS BIGINT), "
    "verify_failures = CASE WHEN p.verify_failures + 1 >= CAST($3 AS BIGINT) THEN 0 "
    "ELSE p.verify_failures + 1 END, "
    "verify_lockouts = CASE WHEN p.verify_failures + 1 >= CAST($3 AS BIGINT) "
    "THEN p.verify_lockouts + 1 ELSE p.verify_lockouts END, "
    "verify_locked_until = CASE WHEN p.verify_failures + 1 < CAST($3 AS BIGINT) "
    "THEN p.verify_locked_until "
    "WHEN p.verify_lockouts >= 32 THEN CAST($2 AS BIGINT) + CAST($5 AS BIGINT) "
    "WHEN (CAST($4 AS BIGINT) << CAST(p.verify_lockouts AS INTEGER)) >= CAST($5 AS BIGINT) "
    "THEN CAST($2 AS BIGINT) + CAST($5 AS BIGINT) "
    "ELSE CAST($2 AS BIGINT) + (CAST($4 AS BIGINT) << CAST(p.verify_lockouts AS INTEGER)) END "
    "WHERE p.verify_locked_until <= CAST($2 AS BIGINT) "
    "RETURNING verify_failures, verify_locked_until";
// $1 a key: the end of its verification's lock (no row: never locked).
inline constexpr std::string_view kVerifyLockedUntil =
    "SELECT verify_locked_until FROM phones WHERE phone = $1";
inline constexpr std::string_view kUnlock =
    "UPDATE phones SET failures = 0, lockouts = 0, locked_until = 0, verify_failures = 0, "
    "verify_lockouts = 0, verify_locked_until = 0 WHERE phone = $1";
// $1 a step: the bindings whose last accepted step is later.
inline constexpr std::string_view kStepsAhead =
    "SELECT COUNT(*), COALESCE(MAX(last_step), 0) FROM bindings WHERE last_step > $1";
// $1 a step, $2 the step set on those later, $3 a phone key or '' for every binding.
inline constexpr std::string_view kResetSteps =
    "UPDATE bindings SET last_step = $2 WHERE last_step > $1 AND ($3 = '' OR phone_key = $3) "
    "RETURNING phone, phone_key";
inline constexpr std::string_view kReplaceSecret =
    "UPDATE bindings SET secret = $3 WHERE phone = $1 AND secret = $2";
inline constexpr std::string_view kPendingCodes =
    "SELECT phone, code FROM phones WHERE code <> '' ORDER BY phone";
inline constexpr std::string_view kReplaceCode =
    "UPDATE phones SET code = $3 WHERE phone = $1 AND code = $2";
inline constexpr std::string_view kBindings =
    "SELECT phone, secret, device, platform, model, version, bound_at, last_step FROM bindings "
    "ORDER BY phone";

inline constexpr std::string_view kUpsertAccount =
    "INSERT INTO accounts (user_name, phone, phone_key) VALUES ($1, $2, $3) "
    "ON CONFLICT (user_name) DO UPDATE SET phone = excluded.phone, phone_key = excluded.phone_key";
inline constexpr std::string_view kSelectAccount = "SELECT 1 FROM accounts WHERE user_name = $1";
inline constexpr std::string_view kDeleteAccount = "DELETE FROM accounts WHERE user_name = $1";
inline constexpr std::string_view kAccounts =
    "SELECT user_name, phone, phone_key FROM accounts ORDER BY user_name";
inline constexpr std::string_view kBindingKeys = "SELECT phone, phone_key FROM bindings";
inline constexpr std::string_view kSetBindingKey =
    "UPDATE bindings SET phone_key = $2 WHERE phone = $1";
inline constexpr std::string_view kSetAccountKey =
    "UPDATE accounts SET phone_key = $2 WHERE user_name = $1";
// PostgreSQL: many of the above at once, $1 the phones (user names), $2 their keys, as arrays.
inline constexpr std::string_view kSetBindingKeys =
    "UPDATE bindings b SET phone_key = v.key FROM unnest($1::text[], $2::text[]) AS v(phone, key) "
    "WHERE b.phone = v.phone";
inline constexpr std::string_view kSetAccountKeys =
    "UPDATE accounts a SET phone_key = v.key FROM unnest($1::text[], $2::text[]) AS v(usr, key) "
    "WHERE a.user_name = v.usr";

// The audit trail.
inline constexpr std::string_view kInsertEvent =
    "INSERT INTO audit (at, event, phone, phone_key, client, key_id, user_name, device, platform, "
    "model, version) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
inline constexpr std::string_view kEvents =
    "SELECT at, event, phone, phone_key, client, key_id, user_name, device, platform, model, "
    "version FROM audit WHERE at >= $1 ORDER BY id";
// The same a page at a time, after the id $2 (of the key $4), at most $3 rows (PostgreSQL, whose
// client library holds a whole result in memory).
inline constexpr std::string_view kEventsPage =
    "SELECT at, event, phone, phone_key, client, key_id, user_name, device, platform, model, "
    "version, id FROM audit WHERE at >= $1 AND id > $2 ORDER BY id LIMIT $3";
inline constexpr std::string_view kKeyEventsPage =
    "SELECT at, event, phone, phone_key, client, key_id, user_name, device, platform, model, "
    "version, id FROM audit WHERE phone_key = $4 AND at >= $1 AND id > $2 ORDER BY id LIMIT $3";
// SQLite's chain of verifications (the migration above). $1-$11 as kInsertEvent, $12 the bound
// phone's text: the verify-ok row linked to its binding's latest, then made the latest.
inline constexpr std::string_view kSqliteInsertVerifyOk =
    "INSERT INTO audit (at, event, phone, phone_key, client, key_id, user_name, device, platform, "
    "model, version, prev_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
    "COALESCE((SELECT audit_head FROM bindings WHERE phone = $12), 0))";
inline constexpr std::string_view kSqliteSetAuditHead =
    "UPDATE bindings SET audit_head = last_insert_rowid() WHERE phone = $1";
// $1-$11 as kInsertEvent, $12 the latest verification of the binding the event removed (0 for
// every other event).
inline constexpr std::string_view kSqliteInsertLinkedEvent =
    "INSERT INTO audit (at, event, phone, phone_key, client, key_id, user_name, device, platform, "
    "model, version, prev_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)";
inline constexpr std::string_view kSqliteUnbind =
    "DELETE FROM bindings WHERE phone_key = $1 AND $1 <> '' "
    "RETURNING phone, device, platform, model, version, bound_at, audit_head";
// $1 the first time, $2 a key: its events but the verifications, with their ids and links.
inline constexpr std::string_view kSqliteKeyChanges =
    "SELECT at, event, phone, phone_key, client, key_id, user_name, device, platform, model, "
    "version, id, prev_id FROM audit WHERE phone_key = $2 AND event <> 'verify-ok' AND at >= $1 "
    "ORDER BY id";
inline constexpr std::string_view kSqliteAuditHeads =
    "SELECT audit_head FROM bindings WHERE phone_key = $1 AND $1 <> '' AND audit_head <> 0";
inline constexpr std::string_view kSqliteEventById =
    "SELECT at, event, phone, phone_key, client, key_id, user_name, device, platform, model, "
    "version, id, prev_id FROM audit WHERE id = $1";
// $1 the first time kept, $2 the most rows deleted.
inline constexpr std::string_view kPruneEvents =
    "DELETE FROM audit WHERE id IN (SELECT id FROM audit WHERE at < $1 LIMIT $2)";
inline constexpr std::string_view kUnbind =
    "DELETE FROM bindings WHERE phone_key = $1 AND $1 <> '' "
    "RETURNING phone, device, platform, model, version, bound_at";
inline constexpr std::string_view kRemoveAccount =
    "DELETE FROM accounts WHERE user_name = $1 RETURNING phone, phone_key";
inline constexpr std::string_view kKeyBound =
    "SELECT 1 FROM bindings WHERE phone_key = $1 AND $1 <> '' LIMIT 1";
// The re-binding holds: $1 the phone key, $2 the hold's end; the ended ones pruned ($1 now).
inline constexpr std::string_view kSelectRebindHold =
    "SELECT hold_until FROM rebind_holds WHERE phone_key = $1";
inline constexpr std::string_view kUpsertRebindHold =
    "INSERT INTO rebind_holds (phone_key, hold_until) VALUES ($1, $2) ON CONFLICT (phone_key) "
    "DO UPDATE SET hold_until = excluded.hold_until";
inline constexpr std::string_view kPruneRebindHolds =
    "DELETE FROM rebind_holds WHERE hold_until <= $1";

// The relying parties' event queue. $1 now, $2 the most rows: the events due, the earliest try
// first, and of one second in the order queued.
inline constexpr std::string_view kDueEvents =
    "SELECT id, body, created_at, attempts, next_at FROM event_queue WHERE next_at <= $1 "
    "ORDER BY next_at, seq LIMIT $2";
// $1 id, $2 body, $3 the time queued (the first try is due then).
inline constexpr std::string_view kQueueEvent =
    "INSERT INTO event_queue (id, body, created_at, attempts, next_at) VALUES ($1, $2, $3, 0, $3)";
// $1 id, $2 its next try as read, $3 the next try after this one: no other process took it.
inline constexpr std::string_view kClaimEvent =
    "UPDATE event_queue SET attempts = attempts + 1, next_at = $3 WHERE id = $1 AND next_at = $2";
inline constexpr std::string_view kDropEvent = "DELETE FROM event_queue WHERE id = $1";
// $1 a phone key: the user names of its accounts.
inline constexpr std::string_view kUsersOfKey =
    "SELECT user_name FROM accounts WHERE phone_key = $1 AND $1 <> '' ORDER BY user_name";

}  // namespace zel::server::sql
