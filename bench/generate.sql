-- The benchmark data set, made on the server with the sequence engine so that
-- only this generator is kept, never the data. Deterministic except for the
-- blobs, which are random bytes on purpose (they must not compress).
--
--   benchdb.narrow      2,000,000 rows: integers, decimals, short strings,
--                       datetimes, NULLs, quotes, backslashes, non-ASCII
--   benchdb.wide_text     100,000 rows of about 2 KB of mixed text
--   benchdb.blobs          10,000 rows of 16 KB of random binary
--   benchdb.small_001 .. small_200, 100 rows each
--   smalldb.small_001 .. small_200, the same tables alone, so that one run
--                       backs up nothing but many small tables
--
-- Run with: mariadb --default-character-set=utf8mb4 < generate.sql

SET NAMES utf8mb4;
SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION';
SET SESSION unique_checks = 0;
SET SESSION group_concat_max_len = 1048576;

DROP DATABASE IF EXISTS benchdb;
DROP DATABASE IF EXISTS smalldb;
CREATE DATABASE benchdb CHARACTER SET utf8mb4;
CREATE DATABASE smalldb CHARACTER SET utf8mb4;
USE benchdb;

CREATE TABLE narrow (
  id INT UNSIGNED NOT NULL PRIMARY KEY,
  qty INT NULL,
  big BIGINT NOT NULL,
  price DECIMAL(12,2) NULL,
  code CHAR(7) NOT NULL,
  label VARCHAR(64) NULL,
  created DATETIME NOT NULL,
  flag TINYINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT INTO narrow
SELECT n,
       IF(n % 7 = 0, NULL, (n * 7919) % 100000 - 50000),
       n * 2654435761 - 4000000000000000,
       IF(n % 11 = 0, NULL, ((n * 104729) % 10000000) / 100),
       CONCAT('C', LPAD(HEX((n * 31) % 16777216), 6, '0')),
       CASE n % 8
         WHEN 0 THEN NULL
         WHEN 1 THEN CONCAT('O''Brien''s order #', n)
         WHEN 2 THEN CONCAT('C:\\data\\in\\', n, '.csv')
         WHEN 3 THEN CONCAT('Grüße aus Köln, café ', n)
         WHEN 4 THEN CONCAT('日本語のラベル ', n)
         WHEN 5 THEN CONCAT('say "hi" \\ ', n, ' ''ok''')
         WHEN 6 THEN CONCAT('Ελληνικά – Русский ', n)
         ELSE CONCAT('plain label ', n)
       END,
       TIMESTAMP'2015-01-01 00:00:00' + INTERVAL ((n * 7727) % 315360000) SECOND,
       n % 3
FROM (SELECT CAST(seq AS SIGNED) AS n FROM seq_1_to_2000000) s;

-- About 2 KB per row: 31 phrases picked by a hash of (row, position), each
-- followed by two pseudo-random words and a number. Deflate shrinks it about
-- 4x, near ordinary text; phrases alone would shrink 9x and flatter every
-- compressor. Some phrases carry CR, LF, tabs, quotes and backslashes.
CREATE TABLE wide_text (
  id INT UNSIGNED NOT NULL PRIMARY KEY,
  title VARCHAR(200) NOT NULL,
  body TEXT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT INTO wide_text
SELECT r.seq,
       CONCAT('Document ', r.seq, ' – «', SUBSTRING(SHA2(r.seq, 256), 1, 12), '»'),
       GROUP_CONCAT(
         CONCAT(
           ELT(1 + CRC32(CONCAT(r.seq, ':', p.seq)) % 16,
               'The quick brown fox jumps over the lazy dog',
               'Lorem ipsum dolor sit amet, consectetur adipiscing',
               'Größenwahn, Übermut und Ärger über die Straße',
               'l''été à Paris, où la crème brûlée est reine',
               'C:\\Program Files\\App\\config.ini was read',
               '東京と大阪と京都の天気は晴れです',
               'line one\r\nline two\r\nline three',
               'tab\tseparated\tvalues\there',
               'SELECT * FROM "quoted" WHERE x = ''y''',
               'Съешь же ещё этих мягких французских булок',
               'an \\escaped\\ path and a \\n that is not a newline',
               'numbers: 3.14159 2.71828 1.41421 1.73205',
               'emoji are four bytes: 😀 🚀 🎉',
               'Mixed CASE words, punctuation; and (parentheses)!',
               'a plain sentence about nothing in particular',
               'trailing spaces and a lone LF\n'),
           ' ', LOWER(CONV(CRC32(CONCAT('w', r.seq, '.', p.seq)), 10, 36)),
           ' ', LOWER(CONV(CRC32(CONCAT('v', p.seq, '.', r.seq)), 10, 36)),
           ' ', CRC32(CONCAT(p.seq, '/', r.seq)) % 100000)
         ORDER BY p.seq SEPARATOR ' ')
FROM seq_1_to_100000 r JOIN seq_1_to_31 p
GROUP BY r.seq;

-- RANDOM_BYTES() gives at most 1024 bytes per call.
CREATE TABLE blobs (
  id INT UNSIGNED NOT NULL PRIMARY KEY,
  name VARCHAR(40) NOT NULL,
  data MEDIUMBLOB NOT NULL
) ENGINE=InnoDB;

INSERT INTO blobs
SELECT seq, CONCAT('blob-', seq, '.bin'),
       CONCAT(RANDOM_BYTES(1024), RANDOM_BYTES(1024), RANDOM_BYTES(1024), RANDOM_BYTES(1024),
              RANDOM_BYTES(1024), RANDOM_BYTES(1024), RANDOM_BYTES(1024), RANDOM_BYTES(1024),
              RANDOM_BYTES(1024), RANDOM_BYTES(1024), RANDOM_BYTES(1024), RANDOM_BYTES(1024),
              RANDOM_BYTES(1024), RANDOM_BYTES(1024), RANDOM_BYTES(1024), RANDOM_BYTES(1024))
FROM seq_1_to_10000;

DELIMITER //
CREATE PROCEDURE benchdb.make_small_tables(IN db VARCHAR(64))
BEGIN
  DECLARE i INT DEFAULT 1;
  DECLARE t VARCHAR(80);
  WHILE i <= 200 DO
    SET t = CONCAT('`', db, '`.`small_', LPAD(i, 3, '0'), '`');
    SET @ddl = CONCAT('CREATE TABLE ', t, ' (',
                      'id INT NOT NULL PRIMARY KEY, ',
                      'name VARCHAR(40) NOT NULL, ',
                      'amount DECIMAL(10,2) NULL, ',
                      'updated DATETIME NOT NULL, ',
                      'note VARCHAR(100) NULL',
                      ') ENGINE=InnoDB DEFAULT CHARSET=utf8mb4');
    PREPARE s FROM @ddl; EXECUTE s; DEALLOCATE PREPARE s;
    SET @dml = CONCAT('INSERT INTO ', t,
                      ' SELECT seq, CONCAT(''item '', ', i, ', ''-'', seq),',
                      ' IF(seq % 9 = 0, NULL, (seq * ', i, ' % 100000) / 100),',
                      ' TIMESTAMP''2020-06-01 12:00:00'' + INTERVAL (seq * ', i, ') MINUTE,',
                      ' ELT(1 + seq % 4, NULL, ''it''''s'', ''naïve \\\\ path'', ''ok'')',
                      ' FROM seq_1_to_100');
    PREPARE s FROM @dml; EXECUTE s; DEALLOCATE PREPARE s;
    SET i = i + 1;
  END WHILE;
END //
DELIMITER ;

CALL benchdb.make_small_tables('benchdb');
CALL benchdb.make_small_tables('smalldb');
DROP PROCEDURE benchdb.make_small_tables;

ANALYZE TABLE benchdb.narrow, benchdb.wide_text, benchdb.blobs;
