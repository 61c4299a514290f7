-- The split cases' tables, each alone in its database so that one run backs
-- up nothing else:
--   splitint.ints       10,000,000 rows, an integer key with gaps
--   splitstr.composite   2,000,000 rows, a composite string key whose first
--                        column repeats, in a case-insensitive collation

SET NAMES utf8mb4;
SET SESSION unique_checks = 0;

DROP DATABASE IF EXISTS splitint;
CREATE DATABASE splitint CHARACTER SET utf8mb4;
CREATE TABLE splitint.ints (
  id BIGINT NOT NULL PRIMARY KEY,
  customer INT NOT NULL,
  amount DECIMAL(12,2) NULL,
  placed DATETIME NOT NULL,
  note VARCHAR(40) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

DELIMITER //
CREATE PROCEDURE splitint.fill()
BEGIN
  DECLARE k INT DEFAULT 0;
  -- A million rows per statement keeps each transaction small.
  WHILE k < 10 DO
    INSERT INTO splitint.ints
    SELECT (k * 1000000 + seq) * 3 + (seq % 2), seq % 50000, IF(seq % 11 = 0, NULL, (seq % 100000) / 100),
           TIMESTAMP'2021-01-01 00:00:00' + INTERVAL (k * 1000000 + seq) SECOND,
           ELT(1 + seq % 4, NULL, 'it''s', 'naïve \\ path', CONCAT('n', seq))
    FROM seq_1_to_1000000;
    SET k = k + 1;
  END WHILE;
END //
DELIMITER ;
CALL splitint.fill();
DROP PROCEDURE splitint.fill;

DROP DATABASE IF EXISTS splitstr;
CREATE DATABASE splitstr CHARACTER SET utf8mb4;
CREATE TABLE splitstr.composite (
  region VARCHAR(20) NOT NULL,
  code VARCHAR(20) NOT NULL,
  qty INT NOT NULL,
  label VARCHAR(60) NULL,
  PRIMARY KEY (region, code)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

USE splitstr;
INSERT INTO splitstr.composite
SELECT CONCAT(ELT(1 + seq % 3, 'north', 'South', 'éast'), '-', seq DIV 100000), CONCAT('c', seq % 100000, '-', seq),
       seq % 1000, IF(seq % 13 = 0, NULL, CONCAT('label ', seq))
FROM seq_1_to_2000000;

ANALYZE TABLE splitint.ints, splitstr.composite;
