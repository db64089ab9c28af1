-- The sample phone's messages database (HomeDomain/Library/SMS/sms.db): the
-- tables and columns the phone has, trimmed of those the export never reads.
-- Dates are nanoseconds since 2001-01-01 UTC. Regenerate with make.sh.
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, country TEXT,
  service TEXT NOT NULL, uncanonicalized_id TEXT, person_centric_id TEXT, UNIQUE (id, service));
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER,
  state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT, service_name TEXT, room_name TEXT,
  account_login TEXT, is_archived INTEGER DEFAULT 0, last_addressed_handle TEXT, display_name TEXT,
  group_id TEXT, is_filtered INTEGER DEFAULT 0, successful_query INTEGER);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT,
  replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT, country TEXT,
  attributedBody BLOB, version INTEGER DEFAULT 0, type INTEGER DEFAULT 0, service TEXT, account TEXT,
  account_guid TEXT, error INTEGER DEFAULT 0, date INTEGER, date_read INTEGER, date_delivered INTEGER,
  is_delivered INTEGER DEFAULT 0, is_finished INTEGER DEFAULT 0, is_emote INTEGER DEFAULT 0,
  is_from_me INTEGER DEFAULT 0, is_empty INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0,
  cache_has_attachments INTEGER DEFAULT 0, cache_roomnames TEXT, associated_message_guid TEXT,
  associated_message_type INTEGER DEFAULT 0, thread_originator_guid TEXT);
CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, message_date INTEGER DEFAULT 0,
  PRIMARY KEY (chat_id, message_id));
CREATE TABLE chat_handle_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, UNIQUE(chat_id, handle_id));
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
  created_date INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0, filename TEXT, uti TEXT, mime_type TEXT,
  transfer_state INTEGER DEFAULT 0, is_outgoing INTEGER DEFAULT 0, user_info BLOB, transfer_name TEXT,
  total_bytes INTEGER DEFAULT 0);
CREATE TABLE message_attachment_join (message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
  attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE, UNIQUE(message_id, attachment_id));

INSERT INTO handle (ROWID, id, service) VALUES
  (1, '+15551234567', 'iMessage'), (2, 'bob@example.com', 'iMessage'), (3, '+447700900123', 'iMessage'),
  (4, '+15550009999', 'SMS');

INSERT INTO chat (ROWID, guid, style, chat_identifier, service_name, display_name) VALUES
  (1, 'iMessage;-;+15551234567', 45, '+15551234567', 'iMessage', NULL),
  (2, 'iMessage;+;chat880011223344', 43, 'chat880011223344', 'iMessage', 'Weekend trip'),
  (3, 'SMS;-;+15550009999', 45, '+15550009999', 'SMS', NULL);
INSERT INTO chat_handle_join VALUES (1, 1), (2, 2), (2, 3), (3, 4);

INSERT INTO message (ROWID, guid, text, handle_id, service, date, is_from_me, cache_has_attachments) VALUES
  (1, 'S-1', 'Are we still on for lunch tomorrow?', 1, 'iMessage', 736246800000000000, 0, 0),
  (2, 'S-2', 'Yes! 12:30 at the usual place.', 0, 'iMessage', 736247100000000000, 1, 0),
  (3, 'S-3', 'Look what I found in the garden', 1, 'iMessage', 736333200000000000, 0, 1),
  (4, 'S-4', 'Lovely. Bringing the cake.', 0, 'iMessage', 736333500000000000, 1, 0),
  (5, 'S-5', 'Who is driving on Saturday?', 2, 'iMessage', 736419600000000000, 0, 0),
  (6, 'S-6', 'I can. Leaving at 8.', 3, 'iMessage', 736420200000000000, 0, 0),
  (7, 'S-7', 'Here is the route, and last year''s view', 0, 'iMessage', 736420500000000000, 1, 1),
  (8, 'S-8', 'Perfect, see you then!', 2, 'iMessage', 736421100000000000, 0, 0),
  (9, 'S-9', 'Reminder: your appointment is on Monday at 9:00. Reply C to confirm.', 4, 'SMS',
     736506000000000000, 0, 0),
  (10, 'S-10', 'C', 0, 'SMS', 736506300000000000, 1, 0);
INSERT INTO chat_message_join (chat_id, message_id, message_date)
  SELECT CASE WHEN ROWID <= 4 THEN 1 WHEN ROWID <= 8 THEN 2 ELSE 3 END, ROWID, date FROM message;

INSERT INTO attachment (ROWID, guid, filename, mime_type, transfer_name, total_bytes) VALUES
  (1, 'A-1', '~/Library/SMS/Attachments/4a/10/A1B2C3D4-0001/IMG_0001.jpg', 'image/jpeg', 'IMG_0001.jpg', 706),
  (2, 'A-2', '~/Library/SMS/Attachments/7c/12/A1B2C3D4-0002/route.png', 'image/png', 'route.png', 882),
  (3, 'A-3', '~/Library/SMS/Attachments/9e/14/A1B2C3D4-0003/view.mp4', 'video/mp4', 'view.mp4', 212);
INSERT INTO message_attachment_join VALUES (3, 1), (7, 2), (7, 3);
