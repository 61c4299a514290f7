"""Reading a backup's manifests with the standard JSON reader, and the
archives and folders they describe with the standard zip reader."""

import hashlib
import json
import os
import zipfile
from pathlib import Path

import archive_support


def name_of(field):
    """The exact bytes of a name as the manifest stores it."""
    if field["encoding"] == "hex":
        return bytes.fromhex(field["value"])
    assert field["encoding"] == "utf8", field
    return field["value"].encode("utf-8", "surrogatepass")


def encode_name(name):
    """A name as a path part: "/", "\\", "%" and control bytes but the tab
    as %XX, "." and ".." as %2E."""
    if name in (b".", b".."):
        return b"%2E" * len(name)
    out = bytearray()
    for byte in name:
        if byte in b"/\\%" or (byte < 0x20 and byte != 0x09) or byte == 0x7F:
            out += b"%%%02X" % byte
        else:
            out.append(byte)
    return bytes(out)


def manifest_path(database):
    return encode_name(database) + b"/%manifest.json"


def archive_entries(path):
    """{entry name (bytes): entry bytes}, in archive order."""
    with zipfile.ZipFile(path) as zf:
        return {archive_support.raw_name(info): zf.read(info) for info in zf.infolist()}


def folder_files(root):
    """{path relative to root (bytes): bytes} of every file under root."""
    root = os.fsencode(root)
    files = {}
    for dirpath, _, filenames in os.walk(root):
        for n in filenames:
            full = os.path.join(dirpath, n)
            files[os.path.relpath(full, root)] = Path(os.fsdecode(full)).read_bytes()
    return files


def manifests_in(entries):
    """{database: manifest document} of every manifest among ENTRIES."""
    found = {}
    for name, data in entries.items():
        if name.endswith(b"/%manifest.json"):
            document = json.loads(data)
            found[name_of(document["database"])] = document
    return found


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def check_scripts(testcase, document, entries):
    """Every script the manifest names is among ENTRIES with its size and
    SHA-256 (in file mode an incomplete one aside, at its name + ".partial");
    returns {path: script record}."""
    scripts = {}
    for script in document["scripts"]:
        path = name_of(script["path"])
        found = path
        if not script["completed"] and path + b".partial" in entries:
            found = path + b".partial"
        testcase.assertTrue(found in entries, "%r is not in the backup" % path)
        testcase.assertEqual(script["bytes"], len(entries[found]), path)
        testcase.assertEqual(script["sha256"], sha256(entries[found]), path)
        scripts[path] = script
    return scripts
