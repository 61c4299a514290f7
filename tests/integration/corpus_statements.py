"""The definitions of MariaDB's own regression tests, as a corpus for the
full-schema round trip.

The test files (mysqltest scripts, Debian package mariadb-test-data) hold SQL
statements between the test language's own commands. This module reads a
sample of them and keeps the statements that create a table, view, routine,
trigger, event or sequence and can run alone: none that the test expects to
fail, none that names a test variable ($...), none that reaches into another
database. Whether the server accepts one is its own business: the corpus
test runs them all and keeps what it made.

Everything here is deterministic: files in byte order of their paths, every
Nth, statements in file order. Texts are bytes, as in harness.py.

    python3 corpus_statements.py [EVERY]   prints the sample's counts
"""

import os
import re
import sys

SUITE = "/usr/share/mysql/mysql-test"

# The test language's own commands (a statement starting with one of these
# words is the language's, never SQL). "--word" lines are commands too.
COMMANDS = {
    b"append_file", b"cat_file", b"change_user", b"character_set", b"chmod", b"connect", b"connection",
    b"copy_file", b"copy_files_wildcard", b"dec", b"delimiter", b"die", b"dirty_close", b"disable_abort_on_error",
    b"disconnect", b"echo", b"end", b"end_timer", b"error", b"eval", b"exec", b"execw", b"exec_in_background",
    b"exit", b"file_exists", b"horizontal_results", b"if", b"inc", b"let", b"list_files",
    b"list_files_append_file", b"list_files_write_file", b"lowercase_result", b"mkdir", b"move_file", b"perl",
    b"ping", b"query", b"query_attributes", b"query_get_value", b"query_horizontal", b"query_vertical", b"reap",
    b"real_sleep", b"remove_file", b"remove_files_wildcard", b"replace_column", b"replace_regex",
    b"replace_result", b"require", b"reset_connection", b"result_format", b"rmdir", b"save_master_pos",
    b"send", b"send_eval", b"send_quit", b"send_shutdown", b"shutdown_server", b"skip", b"sleep",
    b"sorted_result", b"source", b"start_timer", b"sync_slave_with_master", b"sync_with_master", b"system",
    b"vertical_results", b"wait_for_slave_to_stop", b"while", b"write_file",
}
# Commands whose following lines, up to a line holding only the terminator
# (EOF unless the command names another), are a file's or a program's text.
BLOCK_COMMANDS = {b"perl", b"write_file", b"append_file"}

# What a kept statement creates, by its start: CREATE [OR REPLACE], then
# the options a view or stored program may carry, then the kind.
_OPTIONS = (rb"(?:(?:algorithm\s*=\s*\w+|definer\s*=\s*(?:`[^`]*`|'[^']*'|\w+)(?:\s*@\s*(?:`[^`]*`|'[^']*'|[\w.%-]+))?"
            rb"|sql\s+security\s+\w+|aggregate|nonatomic)\s+)*")
_KIND = re.compile(rb"create\s+(?:or\s+replace\s+)?" + _OPTIONS +
                   rb"(table|view|procedure|function|trigger|event|sequence|package\s+body|package)\b", re.I)
KINDS = ("table", "view", "procedure", "function", "trigger", "event", "sequence", "package", "package body")

# Statements left out although the server may take them: temporary tables
# (gone with the session), functions from a shared library, statements
# that name another database (the system ones, or one of the names the
# tests give their own databases), test variables, and tables kept in
# files outside the data directory.
_LEFT_OUT = [
    re.compile(rb"^create\s+(?:or\s+replace\s+)?temporary\b", re.I),
    re.compile(rb"\bsoname\b", re.I),
    re.compile(rb"\b(?:mysql|information_schema|performance_schema|sys|test|mysqltest\w*|db\d*|d\d)\s*\.\s*[`\w]",
               re.I),
    re.compile(rb"\b(?:data|index)\s+directory\b", re.I),
    re.compile(rb"\$"),
]


def test_files(root=SUITE):
    """Every .test file under ROOT, as paths relative to it, in byte order."""
    found = []
    base = os.fsencode(root)
    for directory, dirs, files in os.walk(base):
        dirs.sort()
        for name in files:
            if name.endswith(b".test"):
                found.append(os.path.relpath(os.path.join(directory, name), base))
    return sorted(found)


def sample(every, root=SUITE):
    """Every EVERY-th test file, the first one included."""
    return test_files(root)[::every]


def kind_of(statement):
    """The kind of object STATEMENT creates ("table", "view", ...), or None."""
    m = _KIND.match(statement)
    return m.group(1).lower().decode() if m else None


def kept(statement):
    """True when STATEMENT is one the corpus runs."""
    return kind_of(statement) is not None and not any(p.search(statement) for p in _LEFT_OUT)


def _command_word(text):
    word = re.match(rb"[A-Za-z_]*", text).group(0).lower()
    return word


def statements(script):
    """(statement, expects_error) for every SQL statement of a test file's
    text SCRIPT, in order, without its delimiter. The test language is read
    as mysqltest reads it: '#' lines are comments, "--word ..." lines are
    commands, "delimiter X" changes the delimiter, other commands end at the
    delimiter as statements do; "--error" or "error" before a statement says
    the test expects it to fail."""
    delimiter = b";"
    expects_error = False
    pending = []
    block_end = None
    for line in script.split(b"\n"):
        line = line.rstrip(b"\r")
        stripped = line.strip()
        if block_end is not None:
            if stripped == block_end:
                block_end = None
            continue
        if not pending:
            if not stripped or stripped.startswith(b"#") or stripped in (b"{", b"}"):
                continue
            if stripped.startswith(b"--"):
                error, delimiter, block_end = _follow_command(stripped[2:].strip(), delimiter)
                expects_error = expects_error or error
                continue
        pending.append(line)
        text = b"\n".join(pending).strip()
        if not text.endswith(delimiter):
            continue
        pending = []
        text = text[:-len(delimiter)].strip()
        if _command_word(text) in COMMANDS:
            error, delimiter, block_end = _follow_command(text, delimiter)
            expects_error = expects_error or error
            continue
        text = text.lstrip(b"}").strip()  # the end of an if or while block
        if text:
            yield text, expects_error
        expects_error = False


def _follow_command(command, delimiter):
    """What the test-language COMMAND does to the reading: (whether the next
    statement is expected to fail, the delimiter from now on, the line that
    ends the block it opens or None). perl names that line first, write_file
    second; EOF otherwise."""
    word = _command_word(command)
    arguments = command[len(word):].split()
    if word == b"error":
        return True, delimiter, None
    if word == b"delimiter":
        return False, arguments[0] if arguments else delimiter, None
    if word in BLOCK_COMMANDS:
        at = 0 if word == b"perl" else 1
        return False, delimiter, arguments[at] if len(arguments) > at else b"EOF"
    return False, delimiter, None


def corpus(every, root=SUITE):
    """[(test file, [statement, ...])] of the sample: the kept statements
    that the test expects to succeed, files without any left out."""
    out = []
    for path in sample(every, root):
        with open(os.path.join(os.fsencode(root), path), "rb") as f:
            script = f.read()
        kept_here = [s for s, error in statements(script) if not error and kept(s)]
        if kept_here:
            out.append((path, kept_here))
    return out


if __name__ == "__main__":
    every = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    files = corpus(every)
    counts = {}
    for _, kept_here in files:
        for s in kept_here:
            counts[kind_of(s)] = counts.get(kind_of(s), 0) + 1
    print("%d files of %d sampled hold %d statements: %s" % (
        len(files), len(sample(every)), sum(counts.values()),
        ", ".join("%s %d" % (k, counts[k]) for k in KINDS if k in counts)))
