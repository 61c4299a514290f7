-- The memory check's table: bigdb.big, 1,200,000 rows of about 2 KB each
-- (over 2.4 GB of values), built from benchdb.wide_text, which must exist.
-- Twelve copies of the same text lie hundreds of megabytes apart, far beyond
-- any compressor's window, so the backup compresses as wide_text does.

SET NAMES utf8mb4;
SET SESSION unique_checks = 0;

DROP DATABASE IF EXISTS bigdb;
CREATE DATABASE bigdb CHARACTER SET utf8mb4;

CREATE TABLE bigdb.big (
  id INT UNSIGNED NOT NULL PRIMARY KEY,
  body TEXT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

DELIMITER //
CREATE PROCEDURE bigdb.fill()
BEGIN
  DECLARE k INT DEFAULT 0;
  -- One copy per statement keeps each transaction to about 200 MB.
  WHILE k < 12 DO
    INSERT INTO bigdb.big SELECT k * 100000 + id, body FROM benchdb.wide_text;
    SET k = k + 1;
  END WHILE;
END //
DELIMITER ;

CALL bigdb.fill();
DROP PROCEDURE bigdb.fill;
