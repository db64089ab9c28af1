-- The sample phone's contacts (HomeDomain/Library/AddressBook/AddressBook.sqlitedb):
-- ABPerson and ABMultiValue (property 3 phone number, 4 e-mail). Regenerate with make.sh.
CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, Middle TEXT,
  FirstPhonetic TEXT, MiddlePhonetic TEXT, LastPhonetic TEXT, Organization TEXT, Department TEXT, Note TEXT,
  Kind INTEGER, Birthday TEXT, JobTitle TEXT, Nickname TEXT, Prefix TEXT, Suffix TEXT, CreationDate INTEGER,
  ModificationDate INTEGER);
CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER, identifier INTEGER,
  label INTEGER, value TEXT, guid TEXT);
CREATE TABLE ABMultiValueLabel (value TEXT, UNIQUE(value));

INSERT INTO ABPerson (ROWID, First, Last, Organization) VALUES
  (1, 'Alice', 'Smith', NULL), (2, 'Bob', 'Jones', NULL), (3, 'Carol', 'White', 'Hillside Walkers');
INSERT INTO ABMultiValue (record_id, property, identifier, value) VALUES
  (1, 3, 0, '+1 (555) 123-4567'), (1, 4, 1, 'alice@example.com'),
  (2, 4, 0, 'bob@example.com'),
  (3, 3, 0, '+44 7700 900123');
